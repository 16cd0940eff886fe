/*
 * Keeps the signalling of a connected call going and carries out what the user asks of it.
 * Requests from the far end pass through the in-dialog loop to State::answer, and the end of the
 * call is recorded in State::end, whichever of the dialog, the session timer or the owner brings
 * it about first. The object and its tasks hold the state jointly, so a task may finish after the
 * object has gone.
 */
#include "daemon/call_audio/call_signalling.h"

#include "base/log.h"
#include "sip/endpoint.h"
#include "sip/refer.h"
#include "sip/session_refresh.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::call_audio"};

// Closed is our own doing and has no cause to report. Without a default case the compiler can warn
// when a new value is not handled.
CallEndCause cause_of(sip::DialogEnd end) {
    switch (end) {
    case sip::DialogEnd::PeerBye:
        return CallEndCause::FarEnd;
    case sip::DialogEnd::NoAck:
    case sip::DialogEnd::Lost:
    case sip::DialogEnd::TimedOut:
        return CallEndCause::SessionEnded;
    case sip::DialogEnd::Closed:
        break;
    }
    return CallEndCause::None;
}

void answer_reinvite(sip::SipCall& call, sip::InDialogRequest& reinvite) {
    if (const auto answered = call.answer_reinvite(reinvite)) {
        logger.debug("answered session refresh re-INVITE");
    } else {
        call.endpoint()->throttled_log().warn(logger, "could not answer session refresh re-INVITE",
                                              {{"err", answered.error()}});
    }
}

/// A task starts only when it is awaited, and by then the call's owner may have gone.
template <class E>
Task<Result<void, E>> while_alive([[maybe_unused]] std::shared_ptr<sip::SipCall> call,
                                  Task<Result<void, E>> operation) {
    // The call is not used here, but the parameter lives in this coroutine's frame and so holds it
    // until the operation is done.
    co_return co_await std::move(operation);
}

Task<Result<DtmfMethod, sip::InDialogError>> send_key(std::shared_ptr<sip::SipCall> call, sip::DtmfDigit digit) {
    CO_TRY_ASSIGN(const sip::DtmfMethod method, co_await call->send_dtmf(digit));
    co_return method == sip::DtmfMethod::Info ? DtmfMethod::Info : DtmfMethod::Rfc4733;
}

} // namespace

struct CallSignalling::State {
    explicit State(std::shared_ptr<sip::SipCall> connected) : call(std::move(connected)) {}

    void answer(sip::InDialogRequest& request);
    void end(CallEndCause cause);
    void release();

    std::shared_ptr<sip::SipCall> call;
    TransferStatus transfer_status;
    // Stays None until the end is requested, and also when our own release ended the call first.
    CallEndCause end_cause = CallEndCause::None;
    StopSource ended;
    // Separate from the end, because the session timer has to stop when hanging up begins and the
    // dialog ends later.
    StopSource hanging_up;
};

void CallSignalling::State::answer(sip::InDialogRequest& request) {
    const std::string& method = request.request().method;
    if (method == sip::method::invite) {
        answer_reinvite(*call, request);
    } else if (method == sip::method::refer) {
        call->endpoint()->throttled_log().warn(logger,
                                               "inbound REFER (being transferred) not supported — declining 501");
        request.answer(sip::status::not_implemented);
    } else {
        // A NOTIFY about a transfer carries a status line such as SIP/2.0 200 OK, of which 200 is
        // published. Without one the request is still answered with OK.
        if (const auto code = sip::sipfrag_status(request.request().body); code && method == sip::method::notify) {
            logger.debug("transfer NOTIFY sipfrag", {{"code", *code}});
            transfer_status.publish(*code);
        }
        request.answer(sip::status::ok);
    }
}

void CallSignalling::State::end(CallEndCause cause) {
    // The first cause stays: after a BYE has set FarEnd, the None from release changes nothing.
    // The cause is stored before the request, so whoever wakes on the token reads the final one.
    if (!ended.requested()) {
        end_cause = cause;
        transfer_status.close();
        ended.request();
    }
}

void CallSignalling::State::release() {
    // Comes before the close, so that the end which closing brings about finds None already
    // recorded.
    end(CallEndCause::None);
    call->close();
}

CallSignalling::CallSignalling(std::shared_ptr<sip::SipCall> call)
    : state_(std::make_shared<State>(std::move(call))), tasks_(state_->call->endpoint()->executor()) {
    // What the far end sent while it rang (a ringback, a carrier's announcement) is no part of the call's sound, and
    // would put it seconds late.
    state_->call->rtp_socket()->discard_received();
    tasks_.spawn("in-dialog loop", in_dialog_loop(state_));
    if (state_->call->session_timer()) {
        tasks_.spawn("session timer", run_session_timer(state_));
    }
}

CallSignalling::~CallSignalling() {
    state_->release();
}

const sip::RemoteSdp& CallSignalling::remote_sdp() const {
    return state_->call->remote_sdp();
}

const std::shared_ptr<sip::RtpSocket>& CallSignalling::rtp_socket() const {
    return state_->call->rtp_socket();
}

const StopToken& CallSignalling::ended() const {
    return state_->ended.token();
}

CallEndCause CallSignalling::end_cause() const {
    return state_->end_cause;
}

bool CallSignalling::is_over() const {
    return state_->call->is_over();
}

bool CallSignalling::transfer_completed() const {
    return state_->transfer_status.completed();
}

Task<Result<>> CallSignalling::hang_up() const {
    // Happens at the call itself, before the returned task is awaited, so the session timer is
    // told to stop before the hang-up goes out.
    state_->hanging_up.request();
    return while_alive(state_->call, state_->call->hang_up());
}

Task<Result<void, sip::InDialogError>> CallSignalling::set_hold(bool on) const {
    return while_alive(state_->call, state_->call->set_hold(on));
}

Task<Result<DtmfMethod, sip::InDialogError>> CallSignalling::send_dtmf(sip::DtmfDigit digit) const {
    return send_key(state_->call, digit);
}

Task<Result<PendingTransfer, sip::InDialogError>> CallSignalling::transfer_call(sip::Uri target) const {
    return follow_transfer(state_, target, state_->call->blind_transfer(target));
}

Task<Result<PendingTransfer, sip::InDialogError>>
CallSignalling::transfer_call_to(const CallSignalling& consultation) const {
    const sip::SipCall& other = *consultation.state_->call;
    return follow_transfer(state_, other.remote_target(),
                           state_->call->attended_transfer(other.remote_target(), other.dialog_id()));
}

Task<> CallSignalling::stop() const {
    // Without the release, the join would wait until the call ended by itself.
    state_->release();
    co_await tasks_.join();
}

Task<> CallSignalling::in_dialog_loop(std::shared_ptr<State> state) {
    const auto requests = state->call->subscribe_dialog_requests();
    const StopToken dialog_end = state->call->end_token();
    while (auto request = co_await requests.next(dialog_end)) {
        state->answer(*request);
    }
    // What came before a BYE counts before it: most often that is the NOTIFY which completes a transfer.
    while (auto request = requests.try_next()) {
        state->answer(*request);
    }
    // The end reason is read below without a check, so the dialog's end must have been signalled
    // first.
    co_await wait_any(dialog_end);
    state->end(cause_of(*state->call->end_reason()));
}

Task<> CallSignalling::run_session_timer(std::shared_ptr<State> state) {
    const auto outcome = co_await sip::session_timer_loop(state->call, state->hanging_up.token());
    logger.info("session timer finished", {{"outcome", diagnostic(outcome)}});
    // A cancelled timer says nothing about how the call ended; that is left to the in-dialog loop
    // or to release.
    if (outcome != sip::SessionEndReason::Cancelled) {
        state->end(CallEndCause::SessionEnded);
    }
}

Task<Result<PendingTransfer, sip::InDialogError>>
CallSignalling::follow_transfer(std::shared_ptr<State> state, sip::Uri target,
                                Task<Result<void, sip::InDialogError>> refer) {
    // Subscribed before the refer task is awaited, and so before the request goes out, because a
    // NOTIFY can overtake the answer to it.
    const auto final_status = state->transfer_status.subscribe();
    if (const auto accepted = co_await std::move(refer); !accepted) {
        final_status.close();
        co_return fail(accepted.error());
    }
    // The REFER has been accepted, but the transfer may still be under way; its outcome comes
    // through the subscription.
    co_return PendingTransfer(target.to_string(), final_status);
}

} // namespace tarnvel::daemon
