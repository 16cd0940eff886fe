#pragma once

#include "base/describe.h"
#include "base/error.h"
#include "sip/message/message.h"

#include <expected>

namespace tarnvel::sip {

/// Why a request of ours in a dialog has no final response. `CallEnded`: the call's end took it, while it waited its
/// turn or its answer, and the far end refused nothing. `TimedOut`: none came in 32 s; where nothing at all came, the
/// far end is gone (RFC 3261 section 12.2.1.2).
BOOST_DEFINE_ENUM_CLASS(NoResponse, CallEnded, TimedOut)

/// The final response to a request of ours in a dialog, or why none came.
using DialogResponse = std::expected<Response, NoResponse>;

/// Why a request of ours in a call did not do what it asked. `CallEnded` is the one way to say that the call's end
/// took its turn or its answer: there is no call left to act on, and the far end refused nothing.
struct InDialogError {
    enum class Kind { CallNotActive, NotSupported, CallEnded, Other };
    BOOST_DESCRIBE_NESTED_ENUM(Kind, CallNotActive, NotSupported, CallEnded, Other)

    std::string message() const;
    std::string diagnostic() const;

    Kind kind;
    /// Of `Other`.
    std::string text;
};

/// What the final response to a request that must succeed, or its lack, means: "re-INVITE rejected: 488
/// NotAcceptableHere", "REFER timed out with no final response".
Result<void, InDialogError> require_success(std::string_view request, const DialogResponse& response);

} // namespace tarnvel::sip
