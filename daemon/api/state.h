#pragma once

#include "daemon/db/db.h"
#include "daemon/events/event_bus.h"
#include "daemon/live/live_calls.h"

namespace tarnvel::daemon {

/// What every handler is given. Each field is a shared handle.
struct ApiState {
    EventBus bus;
    Db db;
    LiveCalls live_calls;
};

} // namespace tarnvel::daemon
