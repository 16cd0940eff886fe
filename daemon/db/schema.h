#pragma once

#include "daemon/db/sqlite.h"

namespace tarnvel::daemon {

inline constexpr int schema_version = 32;

/// Brings a new or older file to `version`, whole or not at all. A file of a later version is left as it is.
Result<> migrate_schema(sql::Connection& db, int version = schema_version);

} // namespace tarnvel::daemon
