#pragma once

namespace tarnvel::daemon {

/// `TV_TELEMETRY` is "0", "no", "off" or "false", in any case.
bool telemetry_env_forced_off();
/// Neither forced off nor set but empty.
bool telemetry_env_allows();

} // namespace tarnvel::daemon
