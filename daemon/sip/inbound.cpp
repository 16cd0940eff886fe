/*
 * Takes an inbound call from its INVITE to an answer or a refusal. `handle_inbound_invite` rings,
 * looks for a flow and publishes the call, with the INVITE kept in `incoming_`. A flow, `answer`
 * or `reject` then takes the INVITE out, after which a later attempt finds none pending, unless it
 * can act on a flow's handoff instead. An accepted call goes on to its devices or to its flow, and
 * a failed one is ended here with its reason.
 */
#include "daemon/flow/armed_line.h"
#include "daemon/flow/asset_store.h"
#include "daemon/flow_audio/flow_call.h"
#include "daemon/sip/call.h"
#include "sip/callee.h"
#include "sip/message/header_values.h"

namespace tarnvel::daemon {
namespace {

/// A caller that has vanished sends no CANCEL.
constexpr Duration longest_ring = 5min;

/// "sip:ann@example.com", or "Ann <sip:ann@example.com>": the call's party in its row, its events and the live
/// calls. The caller chose both parts.
std::string caller_of(const sip::Request& invite) {
    const std::string_view header = invite.headers.get("From").value_or("");
    // A missing or unreadable From does not stop the call: an excerpt of the raw header stands in
    // for the party.
    const auto from = sip::NameAddr::parse(header);
    if (!from) {
        return excerpt(header);
    }
    const std::string name = excerpt(from->display_name.value_or(""));
    const std::string address = excerpt(from->uri.to_string());
    return name.empty() ? address : fmt::format("{} <{}>", name, address);
}

Task<std::optional<RunnableFlow>> flow_of_line(Db db, AccountId line, Owner owner) {
    // Having no flow is an ordinary result that leaves the ringing to the user, so a cache that
    // cannot be opened costs the flow and not the call.
    const auto cache_root = flow_assets_dir();
    if (!cache_root) {
        sip_logger.warn("could not open the flow asset cache — ringing through", {{"err", cache_root.error()}});
        co_return std::nullopt;
    }
    co_return co_await flow_for_armed_line(std::move(db), line, std::move(owner), *cache_root);
}

// Owns the call by value, because it was never connected and no member of `Call` holds it while
// the BYE is under way.
Task<> hang_up_unconnected(std::shared_ptr<sip::SipCall> call) {
    std::ignore = co_await call->hang_up();
}

} // namespace

std::unexpected<Error> no_pending_invite(const CallId& id) {
    return fail("no pending INVITE for id {}", id);
}

Task<> Call::handle_inbound_invite(sip::IncomingCall incoming) {
    // Taken before the 180 and the lookup of the flow, so that the published time does not include
    // the wait for the database.
    const Timestamp rang_at = utc_now();
    if (const auto rung = sip::ring(incoming); !rung) {
        sip_logger.warn("failed to send 180 Ringing for inbound call", {{"call_id", id_}, {"err", rung.error()}});
    }
    // Read once, so that the lookup and the event name the same owner even if someone signs in or
    // out during the wait.
    const Owner owner = services_.platform.platform_account_id();
    auto flow = co_await flow_of_line(services_.db, account_id_, owner);
    // The caller may have cancelled, or the line stopped, during the lookup. The call is still
    // announced, but no flow answers it.
    if (incoming.cancelled().requested() || line_stop_.requested()) {
        flow.reset();
    }

    // Must come before `incoming` is moved into the member.
    const std::string from = caller_of(incoming.request());
    incoming_ = std::move(incoming);
    ring_deadline_ = now() + longest_ring;
    sip_logger.info("incoming call", {{"call_id", id_}, {"account_id", account_id_}});
    services_.bus.publish(event::IncomingCall{id_, account_id_, owner, from, flow.has_value(), rang_at});
    announce_ringing(rang_at);
    if (flow) {
        co_await answer_with_flow(std::move(*flow));
    }
}

Task<Result<>> Call::answer(CallSetup setup) {
    // Comes first because a flow's call no longer has its INVITE in `incoming_`. Only the audio
    // settings are passed on; `recorder_` is already the flow's.
    if (flow_ && is_active() && flow_->handoff().can_take_over()) {
        co_return co_await take_from_flow(std::move(setup.audio));
    }
    if (!incoming_ || is_ending() || incoming_->cancelled().requested()) {
        co_return no_pending_invite(id_);
    }
    co_return co_await answer_ringing(std::move(setup));
}

Task<Result<>> Call::answer_ringing(CallSetup setup) {
    CO_TRY(co_await accept(true));
    // The caller was answered but was gone before the call could connect. `accept` has announced
    // this, so the user's answer counts as a success and no devices are opened.
    if (!signalling_) {
        co_return success;
    }
    if (const auto started = co_await start_audio(std::move(setup)); !started) {
        sip_logger.warn("could not start call audio — call will not connect",
                        {{"call_id", id_}, {"err", started.error().chain()}});
        const Error error(fmt::format("could not open audio for call: {}", started.error()));
        end(CallEndReason::Failed, error.message());
        co_return fail(error);
    }
    co_return success;
}

Task<Result<>> Call::accept(bool by_user) {
    // There is no check here, so whoever calls must know that `incoming_` is set. It is emptied
    // before any wait, which keeps a second answer or a reject from using the same INVITE.
    sip::IncomingCall incoming = *std::exchange(incoming_, std::nullopt);
    // With an offer in the INVITE our answer completes the negotiation, and the call connects
    // without waiting for the ACK.
    if (incoming.offer()) {
        auto call = sip::accept_invite(std::move(incoming), media_strand_);
        if (!call) {
            co_return failed_to_accept(call.error().message());
        }
        connect(std::move(*call));
        co_return success;
    }
    // The end waits for what the answer announces.
    const auto opening = co_await opening_.lock();
    auto call = co_await sip::accept_delayed_offer(std::move(incoming), media_strand_, ending_.token());
    // An error with `ended_after_answer` is no failed accept: it goes on below, to be announced as
    // an answered call that has ended.
    if (!call && !call.error().ended_after_answer) {
        co_return failed_to_accept(call.error().message());
    }
    // The ACK may arrive when the call is already ending. Such a call is not connected, and gets
    // its BYE below.
    if (call && !is_ending()) {
        connect(std::move(*call));
        co_return success;
    }
    // As one whose offer we answered would have been, the caller was answered, and the call had no sound.
    const Timestamp at = is_ending() ? ended_at_ : utc_now();
    // A flow's answer has its own event in `answer_with_flow`, so this one is kept for the user's.
    if (by_user) {
        services_.bus.publish(event::CallAnswered{id_, account_id_, at});
    }
    announce_active(at);
    if (call) {
        // The ACK came with the end of the call.
        lingering_.spawn("BYE", hang_up_unconnected(std::move(*call)));
    } else if (!is_ending()) {
        // Comes after `announce_active`, so that the call is announced active before it ends. An
        // ACK that never came counts as a lost connection, any other end after our answer as the
        // caller's hangup.
        end(call.error().unacknowledged ? CallEndReason::ConnectionLost : CallEndReason::HangupRemote);
        sip_logger.info("call ended by the far end", {{"call_id", id_}, {"reason", diagnostic(end_reason_)}});
    }
    co_return success;
}

Result<> Call::failed_to_accept(std::string_view why) {
    const Error error(fmt::format("accept failed: {}", why));
    end(CallEndReason::Failed, error.message());
    return fail(error);
}

Task<Result<>> Call::reject() {
    // Declining ends only the flow's ring, and the call itself goes on. If there was nothing to
    // decline, the check below turns a flow's call away, since its INVITE has been used.
    if (flow_ && is_active() && flow_->handoff().decline()) {
        sip_logger.info("flow handoff declined — the flow takes its no-answer path", {{"call_id", id_}});
        co_return success;
    }
    if (!incoming_ || is_ending() || incoming_->cancelled().requested()) {
        co_return no_pending_invite(id_);
    }
    const Result<> outcome = refuse(sip::status::busy_here, "reject failed");
    if (outcome) {
        // Comes before the event, which carries the time of the end.
        end(CallEndReason::RejectedLocal);
        services_.bus.publish(event::CallRejected{id_, account_id_, sip::status::busy_here, ended_at_});
    }
    // Also reached when the status could not be sent, because `refuse` has then ended the call as
    // failed. In both cases the reply waits until the call is stored.
    co_await wait_any(stored_);
    co_return outcome;
}

Result<> Call::refuse(sip::StatusCode status, std::string_view failure) {
    // Takes the INVITE out even if sending fails, so a refusal is tried once.
    if (const auto sent = sip::reject_invite(*std::exchange(incoming_, std::nullopt), status); !sent) {
        const Error error(fmt::format("{}: {}", failure, sent.error()));
        end(CallEndReason::Failed, error.message());
        return fail(error);
    }
    return {};
}

} // namespace tarnvel::daemon
