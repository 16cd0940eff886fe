#pragma once

#include "sip/call.h"
#include "sip/incoming_call.h"

/// The answers to a new INVITE. All belong to the endpoint's strand.
namespace tarnvel::sip {

/// Sends 180 Ringing.
Result<> ring(const IncomingCall& incoming);

/// Sends 200 OK with Opus where it is offered, else with the caller's first choice of G.711. The call's RTP socket is
/// bound for `media_executor`. Also when it fails the INVITE has its final answer: 488 without a codec in common,
/// 487 when it was cancelled, else 500. An INVITE without an offer is for `accept_delayed_offer`.
Result<std::shared_ptr<SipCall>> accept_invite(IncomingCall incoming, const Executor& media_executor);

struct DelayedAcceptError {
    const std::string& message() const { return text; }

    std::string text;
    /// Our 200 went out, and the call ended before its ACK: by the caller's BYE, by our `abandon`, or because the ACK
    /// never came. The caller was answered, as one whose offer we answered would have been.
    bool ended_after_answer = false;
    /// It was the ACK that never came.
    bool unacknowledged = false;
};

/// For an INVITE without an offer (RFC 3261 section 13.3.1.4): sends 200 OK with our offer, as our own INVITE makes
/// it, and gives the call once the ACK answers; that alone waits. An ACK without a usable answer, or an `abandon`
/// before the ACK, is followed by our BYE.
Task<Result<std::shared_ptr<SipCall>, DelayedAcceptError>>
accept_delayed_offer(IncomingCall incoming, Executor media_executor, StopToken abandon = {});

/// With a status of 300 or more.
Result<> reject_invite(IncomingCall incoming, StatusCode status);

} // namespace tarnvel::sip
