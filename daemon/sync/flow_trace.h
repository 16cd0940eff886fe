#pragma once

#include "daemon/db/db.h"
#include "platform-client/sync.h"

namespace tarnvel::daemon {

/// What the call's flow did, from the activity log and timed from the answer. Empty when no flow answered the call,
/// or the trace cannot be read: the call is uploaded all the same.
Task<std::vector<platform::FlowStepItem>> read_flow_trace(Db db, CallRecord call, std::string owner);

} // namespace tarnvel::daemon
