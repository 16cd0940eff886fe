/*
 * Places an outbound call and takes it as far as running sound. `announce_outbound` must come
 * first; `run_outbound_dial` then only spawns `place_call` and returns, and that task dials,
 * connects and opens the audio. If one of these steps fails, the task ends the call with a reason.
 */
#include "daemon/sip/call.h"
#include "sip/caller.h"

namespace tarnvel::daemon {
namespace {

CallEndReason end_reason_for(const sip::DialError& error) {
    using namespace sip::status;
    // An error without a status becomes 0, which matches no case and so counts as failed. A 486
    // gives `RejectedRemote`, a 480 `Missed`, and a 404 `Failed`.
    switch (error.status.value_or(0)) {
    case busy_here:
    case busy_everywhere:
    case decline:
        return CallEndReason::RejectedRemote;
    case request_timeout:
    case temporarily_unavailable:
    case request_terminated:
        return CallEndReason::Missed;
    default:
        return CallEndReason::Failed;
    }
}

} // namespace

void Call::announce_outbound(const sip::Uri& target) {
    // A call is inbound by default, so this comes before anything is published about it.
    direction_ = CallDirection::Outbound;
    const Timestamp at = utc_now();
    sip_logger.info("placing outbound call", {{"call_id", id_}, {"account_id", account_id_}, {"target", target}});
    services_.bus.publish(
        event::OutgoingCall{id_, account_id_, services_.platform.platform_account_id(), target.to_string(), at});
    announce_ringing(at);
}

Task<> Call::run_outbound_dial(std::shared_ptr<sip::SipEndpoint> endpoint, sip::Uri target, CallSetup setup) {
    // A cancelled call ends at once, while its INVITE may wait much longer for a final answer.
    lingering_.spawn("INVITE", failing_with(place_call(std::move(endpoint), std::move(target), std::move(setup))));
    co_return;
}

Task<> Call::place_call(std::shared_ptr<sip::SipEndpoint> endpoint, sip::Uri target, CallSetup setup) {
    // The token lets the end of the call cancel the dial, which may still come back with an
    // answer.
    auto answered = co_await sip::dial(std::move(endpoint), std::move(target), media_strand_, ending_.token());
    if (!answered) {
        // After a cancelled dial this changes nothing, as the first reason given stands. The log
        // therefore shows the call's stored reason and error, not those of this dial.
        end(end_reason_for(answered.error()), answered.error().message());
        sip_logger.info("outbound dial ended",
                        {{"call_id", id_}, {"reason", diagnostic(end_reason_)}, {"err", end_error_}});
        co_return;
    }
    // This dialog never reaches `connect`, so the call's own end knows nothing of it and it has to
    // be hung up here.
    if (is_ending()) {
        // The answer has crossed our CANCEL.
        std::ignore = co_await (*answered)->hang_up();
        co_return;
    }
    connect(std::move(*answered));
    // Before anything can end the call: without a codec in common it has failed, whoever hangs up first.
    if (const auto codec = common_codec(signalling_->remote_sdp()); !codec) {
        sip_logger.warn("the answer shares no codec with our offer", {{"call_id", id_}, {"err", codec.error()}});
        end(CallEndReason::Failed, codec.error().message());
        co_return;
    }
    if (const auto started = co_await start_audio(std::move(setup)); !started) {
        sip_logger.warn("outbound audio failed to start", {{"call_id", id_}, {"err", started.error().chain()}});
        // `start_audio` reports a failure but leaves ending the call to its caller, as it does in
        // `answer_ringing`.
        end(CallEndReason::Failed, started.error().message());
        co_return;
    }
    sip_logger.info("outbound call active", {{"call_id", id_}});
}

} // namespace tarnvel::daemon
