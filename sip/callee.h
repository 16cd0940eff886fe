#pragma once

#include "sip/call.h"
#include "sip/incoming_call.h"

/// The answers to a new INVITE. None of them waits; all belong to the endpoint's strand.
namespace tarnvel::sip {

/// Sends 180 Ringing.
Result<> ring(const IncomingCall& incoming);

/// Sends 200 OK with Opus where it is offered, else with the caller's first choice of G.711. The call's RTP socket is
/// bound for `media_executor`. Also when it fails the INVITE has its final answer: 488 without a codec in common,
/// 487 when it was cancelled, else 500.
Result<std::shared_ptr<SipCall>> accept_invite(IncomingCall incoming, const Executor& media_executor);

/// With a status of 300 or more.
Result<> reject_invite(IncomingCall incoming, StatusCode status);

} // namespace tarnvel::sip
