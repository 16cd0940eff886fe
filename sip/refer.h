#pragma once

#include "sip/stack/dialog.h"

/// The targets of a REFER (RFC 3515), and the progress that its NOTIFYs report.
namespace tarnvel::sip {

Header refer_to(const Uri& target);
/// Asks for a call to `target` that takes the place of our own dialog with it (RFC 3891).
Header refer_to_with_replaces(const Uri& target, const DialogId& consultation);

/// The code in the status line of a message/sipfrag body (RFC 3420).
std::optional<StatusCode> sipfrag_status(std::string_view body);

} // namespace tarnvel::sip
