#pragma once

#include "daemon/sync/uploader.h"

namespace tarnvel::daemon {

/// One kind of data that is kept in step with the platform.
struct SyncResource {
    /// How the log calls its uploader and its supervisor.
    std::string_view uploader_name;
    std::string_view supervisor_name;
    Uploader uploader;
    /// If set, the pull legs run with each cycle, and again five minutes after they have ended or once they have
    /// ended and a pull is requested.
    struct Pull {
        /// Before the uploader starts, so that what goes up has met what the platform holds.
        std::function<Task<>(SyncContext)> before_upload;
        /// Beside the uploader, which a slow listing or download must not hold up.
        std::function<Task<>(SyncContext)> beside_upload;
    };
    std::optional<Pull> pull;
};

/// Syncs the resource for as long as cloud sync is on and somebody is signed in. A change of the setting, the user,
/// the platform or the token aborts what is in flight and starts over.
Task<> run_supervisor(SyncResource resource, SyncServices services, StopToken stop);

} // namespace tarnvel::daemon
