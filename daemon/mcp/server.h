#pragma once

#include "base/async/task.h"
#include "base/error.h"

/// The Model Context Protocol server: JSON-RPC 2.0, one message to a line. It keeps nothing between messages.
namespace tarnvel::daemon {

/// Answers standard input on standard output, one request at a time, until the input ends.
Task<Result<int>> run_mcp_server();

} // namespace tarnvel::daemon
