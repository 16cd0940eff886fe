#pragma once

#include "daemon/db/sqlite.h"

namespace tarnvel::daemon {

/// Imports the accounts of the legacy settings file into an empty table, all or none, and moves the file aside.
/// A file that cannot be imported is logged and left for the next start; that is no failure.
Result<> take_over_legacy_settings(sql::Connection& db);

} // namespace tarnvel::daemon
