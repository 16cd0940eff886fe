#pragma once

#include "daemon/sync/context.h"

namespace tarnvel::daemon {

/// Downloads the audio that the user's stored flows lack, and installs what matches its manifest's hash. A flow or
/// an asset that fails is logged and skipped. True when a file was installed.
Task<bool> run_flow_audio_leg(SyncContext context);

} // namespace tarnvel::daemon
