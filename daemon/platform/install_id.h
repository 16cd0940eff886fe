#pragma once

#include "base/error.h"

/// The random id by which the platform tells installations apart, kept as "install-id" in the data directory.
/// Both operations block, and any thread may call them.
namespace tarnvel::daemon {

/// Made when the file is missing or blank; callers that race for it get the same id.
Result<std::string> load_or_create_install_id();
/// The next caller gets a new id. A missing file counts as removed.
Result<> remove_install_id();

} // namespace tarnvel::daemon
