#pragma once

#include "daemon/db/db.h"
#include "platform-client/heartbeat.h"

namespace tarnvel::daemon {

/// Tells the platform once that this installation exists, unless telemetry is off or the credential has no key.
/// Logs how it went, and does not retry.
Task<> install_heartbeat_task(Db db, std::string base_url, platform::ReleaseCredential credential, StopToken stop);

} // namespace tarnvel::daemon
