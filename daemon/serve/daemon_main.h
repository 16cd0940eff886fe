#pragma once

#include "base/async/task.h"
#include "base/error.h"
#include "daemon/serve/serve.h"

namespace tarnvel::daemon {

/// The root task, whose strand is the control strand: starts everything in order, waits for SIGTERM or SIGINT, and
/// stops everything in order. No task is left when it returns.
Task<Result<>> daemon_main(ServeOptions options);

} // namespace tarnvel::daemon
