#pragma once

#include "base/json/value.h"

namespace tarnvel {

/// Removes personal data, credentials and local paths from a report, given as a Sentry event.
Json scrub_event(Json event);

/// Whether the key looks as if it names a credential.
bool is_sensitive_key(std::string_view key);

/// With "~" for the home directory, and cut to 200 characters.
std::string scrub_text(std::string_view text);

} // namespace tarnvel
