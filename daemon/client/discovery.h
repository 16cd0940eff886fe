#pragma once

#include "daemon/client/daemon_client.h"

namespace tarnvel::daemon {

/// The first daemon that a control file names and that answers its health check. Starts and writes nothing.
/// The error tells the user what to do.
Task<Result<DaemonClient>> connect_to_daemon();

} // namespace tarnvel::daemon
