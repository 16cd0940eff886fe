#pragma once

#include "platform-client/client.h"

namespace tarnvel::platform {

/// The platform's list of SIP providers, uninterpreted; for every country when `country` is empty. Needs no token.
Task<PlatformResult<Json>> list_sip_providers(PlatformClient client, std::string country, StopToken stop);

} // namespace tarnvel::platform
