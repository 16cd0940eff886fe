#pragma once

#include "daemon/asr/transcriber.h"
#include "daemon/db/db.h"
#include "daemon/events/event_bus.h"
#include "daemon/live/live_calls.h"
#include "daemon/platform/session.h"
#include "daemon/sip/sip_manager.h"

namespace tarnvel::daemon {

/// What every handler is given. Copies share the services.
struct ApiState {
    EventBus bus;
    SipManager sip;
    Db db;
    PlatformSession platform;
    LiveCalls live_calls;
    Transcriber transcriber;
    bool has_crash_report_endpoint = false;
};

} // namespace tarnvel::daemon
