#pragma once

#include "base/log.h"
#include "daemon/asr/transcriber.h"
#include "daemon/db/db.h"
#include "daemon/platform/session.h"

namespace tarnvel::daemon {

inline constexpr Logger sip_logger{"tarnvel_voice::sip"};

/// What call control needs of the rest of the daemon.
struct SipServices {
    EventBus bus;
    Db db;
    PlatformSession platform;
    Transcriber transcriber;
    std::string user_agent;
};

} // namespace tarnvel::daemon
