#pragma once

#include "sip/call.h"

namespace tarnvel::sip {

/// All but `Cancelled` come after a BYE, unless the far end no longer knows the dialog (481). `DialogGone` is a
/// refresh that got no answer.
BOOST_DEFINE_ENUM_CLASS(SessionEndReason, Cancelled, Expired, RefreshFailed, DialogGone)

/// Runs the timer of a call that has one (RFC 4028 section 10): refreshes the session at half its interval where that
/// is our part, and otherwise hangs up when the peer's refreshes stop. The stop does not interrupt a request.
Task<SessionEndReason> session_timer_loop(std::shared_ptr<SipCall> call, StopToken stop);

} // namespace tarnvel::sip
