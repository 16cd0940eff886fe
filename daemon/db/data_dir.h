#pragma once

#include "base/files.h"

/// Where the daemon keeps its files. These only look up; they create nothing.
namespace tarnvel::daemon {

/// `TARNVEL_DATA_DIR` when that is an absolute path, otherwise the application's per-user data directory.
Result<fs::path> data_dir();

Result<fs::path> database_path();

/// The file that held the SIP accounts before the database did. `TARNVEL_DATA_DIR` does not move it.
Result<fs::path> legacy_settings_path();

} // namespace tarnvel::daemon
