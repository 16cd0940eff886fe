#pragma once

#include "base/describe.h"
#include "sip/message/message.h"

#include <expected>

namespace tarnvel::sip {

/// Why a request of ours in a dialog has no final response. `CallEnded`: the call's end took it, while it waited its
/// turn or its answer, and the far end refused nothing. `TimedOut`: none came in 32 s; where nothing at all came, the
/// far end is gone (RFC 3261 section 12.2.1.2).
BOOST_DEFINE_ENUM_CLASS(NoResponse, CallEnded, TimedOut)

/// The final response to a request of ours in a dialog, or why none came.
using DialogResponse = std::expected<Response, NoResponse>;

} // namespace tarnvel::sip
