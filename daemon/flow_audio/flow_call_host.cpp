#include "daemon/flow_audio/flow_call_host.h"

#include "base/async/blocking.h"
#include "daemon/flow_audio/clips.h"
#include "flow/quoting.h"

namespace tarnvel::daemon {
namespace {

/// "A" to "D" come after the twelve keys of a menu.
constexpr uint8_t menu_key_count = 12;
/// The far end may accept a REFER and hang up in one breath, and its BYE can reach us first.
constexpr Duration late_answer_grace = 200ms;

uint32_t saturating_u32(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

template <class T>
Task<> deliver(Task<T> task, OneShot<T> result) {
    result.send(co_await std::move(task));
}

Task<Result<PendingTransfer>> as_plain_error(Task<Result<PendingTransfer, sip::InDialogError>> refer) {
    auto accepted = co_await std::move(refer);
    if (!accepted) {
        co_return fail(Error(accepted.error()));
    }
    co_return std::move(*accepted);
}

} // namespace

void FlowCallHost::set_current_node(std::string id, std::string kind) {
    node_ = std::move(id);
    node_kind_ = std::move(kind);
}

void FlowCallHost::emit_flow_event(FlowActivity activity) {
    const auto& [id, account_id, runnable, events] = call_.setup_;
    events.publish(event::CallFlowProgress{id, account_id, runnable.definition.id, node_, node_kind_, activity});
}

Task<Result<>> FlowCallHost::play_prompt(flow::Prompt prompt) {
    const fs::path& directory = call_.setup_.flow.asset_dir;
    CO_TRY_ASSIGN(media::AudioClip clip,
                  co_await run_blocking("loading the prompt", [&] { return load_cached_asset(directory, prompt); }));
    co_return co_await call_.source_->play_clip(std::move(clip), call_over_);
}

Task<Result<std::optional<char>>> FlowCallHost::collect_digit(uint64_t timeout_secs) {
    // A caller whose latest description has no telephone events has no key to press, until one brings them.
    if (telephone_event_pt_for(call_.signalling_.remote_sdp())) {
        co_await wait_any(call_.digits_, abandon_, saturating_seconds(timeout_secs));
    }
    CO_TRY(check_not_abandoned());
    const auto digit = call_.digits_.try_pop();
    co_return digit && digit->code() < menu_key_count ? std::optional(digit->key()) : std::nullopt;
}

Task<Result<bool>> FlowCallHost::ring_human(uint64_t timeout_secs) {
    const auto& [id, account_id, runnable, events] = call_.setup_;
    events.publish(
        event::CallHandoffRinging{id, account_id, runnable.definition.id, runnable.definition.name, timeout_secs});
    const auto picked_up = co_await call_.handoff_.ring(saturating_seconds(timeout_secs), abandon_);
    events.publish(event::CallHandoffEnded{id, account_id, picked_up.value_or(false)});
    co_return picked_up;
}

Task<Result<uint32_t>> FlowCallHost::take_message(uint64_t max_secs, flow::Tone tone) {
    emit_flow_event(FlowActivity::TakingMessage);
    if (tone == flow::Tone::Beep) {
        CO_TRY(co_await call_.source_->play_clip(message_beep(), call_over_));
    }
    // The message itself is part of the call's recording.
    const Instant start = now();
    co_await sleep_for(saturating_seconds(max_secs), abandon_);
    if (abandon_.requested() && !call_over_.requested()) {
        co_return fail("the owner took the call over");
    }
    co_return saturating_u32(std::chrono::floor<std::chrono::seconds>(now() - start).count());
}

Task<Result<>> FlowCallHost::flow_transfer(std::string target) {
    auto uri = sip::Uri::parse(trim(target));
    if (!uri) {
        co_return fail("malformed transfer target {}", flow::in_quotes(target));
    }
    const auto accepted = co_await last_request(as_plain_error(call_.signalling_.transfer_call(std::move(*uri))));
    if (!accepted) {
        co_return fail("transfer REFER failed: {}", accepted.error());
    }
    transfer_ = *accepted;
    co_return success;
}

Task<Result<>> FlowCallHost::flow_hangup(std::optional<flow::Prompt> prompt) {
    if (prompt) {
        CO_TRY(co_await play_prompt(std::move(*prompt)));
        CO_TRY(check_not_abandoned());
    }
    if (const auto done = co_await last_request(call_.signalling_.hang_up()); !done) {
        co_return fail("hangup failed: {}", done.error());
    }
    co_return success;
}

Result<> FlowCallHost::check_not_abandoned() const {
    return abandon_.requested() ? Result<>(fail("the run was abandoned")) : Result<>();
}

/// A request cannot be taken back, so from here on the call is not the owner's to take. It runs as a task of its own
/// because a peer that has vanished would otherwise hold up the end of the call for its whole time-out.
template <class T>
Task<Result<T>> FlowCallHost::last_request(Task<Result<T>> request) {
    call_.handoff_.close();
    const OneShot<Result<T>> answer;
    call_.requests_->spawn("flow request", deliver(std::move(request), answer));
    co_await wait_any(answer, abandon_);
    co_await wait_any(answer, late_answer_grace);
    co_return answer.try_take().value_or(fail("the call ended first"));
}

} // namespace tarnvel::daemon
