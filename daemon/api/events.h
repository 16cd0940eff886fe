#pragma once

#include "daemon/api/reply.h"
#include "daemon/api/state.h"

namespace tarnvel::daemon {

/// Server-Sent Events: one message for each event that is published from now on.
Task<Reply> events_handler(ApiState state);

} // namespace tarnvel::daemon
