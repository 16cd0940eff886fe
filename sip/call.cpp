/*
 * Carries an established call: it answers the peer's re-INVITEs and UPDATEs, and sends our own
 * re-INVITE, BYE, REFER and INFO through the shared dialog. Offers and answers pass through
 * `media_`, while the outcome of a refresh lands in `session_timer_` and is announced by
 * `session_refreshed_`. A re-INVITE of ours holds the dialog's turn from before its offer is built
 * until its answer has been taken in. UPDATEs and ACKs arrive by callbacks set in the constructor,
 * re-INVITEs by a call to `answer_reinvite`.
 */
#include "sip/call.h"

#include "base/crypto.h"
#include "base/log.h"
#include "sip/endpoint.h"
#include "sip/refer.h"
#include "sip/request_check.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::caller"};

} // namespace

Duration wait_after_crossing(CallSide side) {
    constexpr auto step = 10ms;
    const auto [least, most] = side == CallSide::Caller ? std::pair{2100ms, 4000ms} : std::pair{0ms, 2000ms};
    // The `+ 1` makes the upper end reachable: for the caller (4000 - 2100) / 10 + 1 = 191 values,
    // so 0 to 190 steps on top of 2100 ms. The callee's range ends at 2000 ms, 100 ms before the
    // caller's earliest try.
    return least + step * (random_integer<uint32_t>() % ((most - least) / step + 1));
}

// `keys_` is built from `media_`, so `media_` must stay declared before it in the class: members
// are initialised in the order of declaration, not of this list.
SipCall::SipCall(CallSide side, std::shared_ptr<LiveDialog> dialog, MediaSession media,
                 std::optional<SessionTimer> session_timer)
    : side_(side),
      dialog_(std::move(dialog)),
      media_(std::move(media)),
      session_timer_(session_timer),
      keys_(media_.socket()) {
    // The callbacks hold a bare `this`: `shared_from_this` does not work in a constructor, and an
    // owning pointer kept by the dialog would form a cycle with `dialog_`.
    dialog_->on_update([this](const Request& update) { return on_update(update); });
    dialog_->on_ack([this](std::string_view body) { media_.take_answer(body); });
}

Result<> SipCall::answer_reinvite(InDialogRequest& reinvite) {
    // Ours may have left since the dialog let this one in.
    if (const auto crossing = dialog_->refusal_of_offer(reinvite.request())) {
        reinvite.answer(crossing->status, crossing->headers);
        return fail("it crosses an offer that has no answer yet");
    }
    auto sdp = media_.answer(reinvite.request().body);
    if (!sdp) {
        reinvite.answer(status::not_acceptable_here);
        return fail(sdp.error());
    }
    const auto [timer, headers] =
        answer_session_refresh(reinvite.request().headers, session_timer_, endpoint()->throttled_log());
    if (!reinvite.answer(status::ok, headers, Body{std::move(*sdp), sdp_content_type})) {
        return fail("engine stopped before the 200 OK was sent");
    }
    // Stored only after the 200 OK was handed over, so a failed send leaves the old timer in
    // force.
    session_timer_ = timer;
    session_refreshed_.notify();
    return {};
}

// RFC 3311 section 5.2.
UpdateAnswer SipCall::on_update(const Request& update) {
    // Stays empty for an UPDATE without an offer, which refreshes the timer alone and gets a 200
    // without a description.
    std::optional<Body> body;
    if (!trim_blanks(update.body).empty()) {
        auto sdp = media_.answer(update.body);
        if (!sdp) {
            endpoint()->throttled_log().warn(logger, "could not answer the offer of an UPDATE", {{"err", sdp.error()}});
            return {status::not_acceptable_here};
        }
        body = Body{std::move(*sdp), sdp_content_type};
    }
    auto [timer, headers] = answer_session_refresh(update.headers, session_timer_, endpoint()->throttled_log());
    session_timer_ = timer;
    session_refreshed_.notify();
    return {status::ok, std::move(headers), std::move(body)};
}

Task<Result<>> SipCall::hang_up() {
    // Read before the BYE, so that hanging up a call that is already over logs nothing.
    const bool was_up = !dialog_->is_hung_up();
    CO_TRY(co_await send_bye());
    if (was_up) {
        logger.info("call hung up (BYE acknowledged)");
    }
    co_return success;
}

Task<Result<>> SipCall::send_bye() {
    // The coroutine frame holds only a raw `this`; without this reference the call could be
    // destroyed while the BYE waits for its answer. The other requests do the same.
    const auto self = shared_from_this();
    if (!co_await dialog_->bye()) {
        co_return fail("BYE was not acknowledged");
    }
    co_return success;
}

Task<Result<void, InDialogError>> SipCall::set_hold(bool on) {
    const auto self = shared_from_this();
    DialogResponse response;
    for (bool crossed = false;; crossed = true) {
        {
            const auto turn = co_await dialog_->take_turn();
            response = co_await reinvite(turn, {}, media_.hold_offer(on));
        }
        // Only a first 491 goes round again. A second one, any other status or a missing response
        // leaves the loop and is judged below.
        if (crossed || !response || response->status != status::request_pending) {
            break;
        }
        // Out of turn, so that what the far end sends meanwhile is answered.
        co_await wait_any(wait_after_crossing(side_), dialog_->over_token());
    }
    CO_TRY(require_success("re-INVITE", response));
    // Only after a success, so a refused re-INVITE leaves `on_hold` as it was.
    media_.hold_accepted(on);
    logger.info("hold state updated via re-INVITE", {{"on", on}});
    co_return success;
}

Task<DialogResponse> SipCall::refresh_session() {
    const auto self = shared_from_this();
    const auto turn = co_await dialog_->take_turn();
    // Read once we have the turn, so it is the interval that the previous re-INVITE of ours left
    // behind.
    const uint32_t interval_secs = session_timer_ ? session_timer_->interval_secs : default_session_expires_secs;
    co_return co_await reinvite(turn, session_timer_headers({interval_secs, Refresher::Uac}), media_.refresh_offer());
}

// The guard is taken by reference as proof that the caller has the turn; the caller must keep it
// until this task is done.
Task<DialogResponse> SipCall::reinvite(const AsyncMutex::Guard& turn, Headers headers, std::string offer) {
    headers.add("Content-Type", sdp_content_type);
    headers.add("Allow", allowed_methods);
    auto response = co_await dialog_->send(turn, method::invite, std::move(headers), std::move(offer));
    if (response && response->is_success()) {
        media_.take_answer(response->body);
        follow_timer_of_answer(response->headers);
    }
    co_return response;
}

void SipCall::follow_timer_of_answer(const Headers& answer) {
    if (!session_timer_) {
        return;
    }
    // An answer without the header, as a hold may get, ends the peer's refreshes (RFC 4028 section 7.2). Waiting for
    // them would hang up a sound call, so we take them over.
    const auto granted = session_timer_from_answer(answer, endpoint()->throttled_log())
                             .value_or(SessionTimer{session_timer_->interval_secs, true});
    // Once we refresh, we go on doing so: if we are the refresher and the answer grants 1800 s
    // with the peer refreshing, the result is 1800 s with us still refreshing.
    session_timer_ = {granted.interval_secs, session_timer_->we_are_refresher || granted.we_are_refresher};
    session_refreshed_.notify();
}

Task<Result<void, InDialogError>> SipCall::blind_transfer(Uri target) {
    CO_TRY(co_await refer(refer_to(target)));
    logger.info("blind transfer accepted (REFER 2xx); awaiting NOTIFY", {{"target", target}});
    co_return success;
}

Task<Result<void, InDialogError>> SipCall::attended_transfer(Uri target, DialogId consultation) {
    CO_TRY(co_await refer(refer_to_with_replaces(target, consultation)));
    logger.info("attended transfer accepted (REFER 2xx); awaiting NOTIFY", {{"target", target}});
    co_return success;
}

Task<Result<void, InDialogError>> SipCall::refer(Header refer_to) {
    const auto self = shared_from_this();
    const auto response = co_await dialog_->request(method::refer, {std::move(refer_to)});
    co_return require_success("REFER", response);
}

Task<Result<DtmfMethod, InDialogError>> SipCall::send_dtmf(DtmfDigit digit) {
    const auto self = shared_from_this();
    if (const auto format = telephone_event_pt_for(remote_sdp())) {
        // A burst that fails is reported as an error and not repeated by INFO, which is only for a
        // peer without a telephone-event format.
        if (const auto sent = co_await keys_.send_dtmf_burst(digit, *format); !sent) {
            co_return fail(InDialogError{InDialogError::Kind::Other, sent.error().message()});
        }
        co_return DtmfMethod::Rfc4733;
    }
    const auto response = co_await dialog_->request(method::info, {dtmf_relay_content_type()},
                                                    format_dtmf_info_body(digit, dtmf_key_length));
    CO_TRY(judge_info_dtmf(response));
    co_return DtmfMethod::Info;
}

} // namespace tarnvel::sip
