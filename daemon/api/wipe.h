#pragma once

#include "daemon/api/extract.h"

namespace tarnvel::daemon {

/// Returns the running installation to a fresh state, for every owner; calls in progress are ended. Only a failure
/// to empty the database stops it, and no step is undone.
Task<Reply> wipe_local_data_handler(ApiState state);

} // namespace tarnvel::daemon
