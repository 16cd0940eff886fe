#pragma once

#include "sip/message/uri.h"

namespace tarnvel::daemon {

/// The URI to call for what the user typed: a SIP address as it stands, or a telephone number at the account's
/// domain. An error is a sentence for the user.
Result<sip::Uri> normalize_destination(std::string_view destination, std::string_view account_domain);

} // namespace tarnvel::daemon
