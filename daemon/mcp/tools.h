#pragma once

#include "base/async/task.h"
#include "base/json/value.h"

namespace tarnvel::daemon {

/// Carries out one tool and gives its text for the assistant. Every call looks for the daemon afresh, so one that
/// has restarted is found again.
Task<Result<std::string>> call_mcp_tool(std::string name, Json arguments);

} // namespace tarnvel::daemon
