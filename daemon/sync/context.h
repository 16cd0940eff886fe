#pragma once

#include "base/log.h"
#include "daemon/db/db.h"
#include "daemon/platform/session.h"

namespace tarnvel::daemon {

inline constexpr Logger sync_logger{"tarnvel_voice::sync"};

struct SyncServices {
    PlatformSession session;
    Db db;
    EventBus bus;
};

/// One stretch of syncing for one user. The stop aborts the request in flight; what was not stamped by then goes
/// out again later.
struct SyncContext : SyncServices, SignedInClient {
    /// Asked before each step, as a sign-out is announced only after the platform has been told of it.
    bool is_over() const { return stop.requested() || session.signed_in_client() != user(); }
    const SignedInClient& user() const { return *this; }

    /// A failure is not logged when it comes from being stopped.
    void warn(std::string_view message, LogFields fields) const {
        if (!is_over()) {
            sync_logger.warn(message, fields);
        }
    }

    StopToken stop;
};

} // namespace tarnvel::daemon
