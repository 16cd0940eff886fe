#pragma once

#include "sip/call.h"

namespace tarnvel::sip {

struct DialError {
    const std::string& message() const { return text; }

    std::string text;
    /// The final status of 300 or more that refused the call, unless it was a challenge.
    std::optional<StatusCode> status;
};

/// Places a call and follows it to its answer, on the endpoint's strand. The call's RTP socket is bound for
/// `media_executor`. A ringing call has no time limit.
///
/// It answers one challenge, and follows one 422 with the interval that it asks for. A 2xx is always acknowledged;
/// one that gives no call that we can carry on, as one without a To tag or with an answer for SRTP, is hung up.
///
/// `cancel` sends a CANCEL as soon as one is allowed; the dial still ends only with the INVITE's final response, most
/// often 487, or after 32 s without one. An answer that crosses the CANCEL gives a call, for the caller to hang up.
Task<Result<std::shared_ptr<SipCall>, DialError>> dial(std::shared_ptr<SipEndpoint> endpoint, Uri target,
                                                       Executor media_executor, StopToken cancel = {});

} // namespace tarnvel::sip
