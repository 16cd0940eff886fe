#pragma once

#include "daemon/api/extract.h"

/// What this build and this machine can do.
namespace tarnvel::daemon {

Task<Reply> audio_capabilities_handler();
Task<Reply> telemetry_status_handler(ApiState state);

} // namespace tarnvel::daemon
