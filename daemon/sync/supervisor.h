#pragma once

#include "daemon/sync/uploader.h"

namespace tarnvel::daemon {

/// One kind of data that is kept in step with the platform.
struct SyncResource {
    /// How the log calls its uploader and its supervisor.
    std::string_view uploader_name;
    std::string_view supervisor_name;
    Uploader uploader;
    /// If set, runs before the uploader, and again every five minutes and whenever a pull is requested.
    std::function<Task<>(SyncContext)> pull;
};

/// Syncs the resource for as long as cloud sync is on and somebody is signed in. A change of the setting, the user,
/// the platform or the token aborts what is in flight and starts over.
Task<> run_supervisor(SyncResource resource, SyncServices services, StopToken stop);

} // namespace tarnvel::daemon
