#pragma once

#include "base/files.h"

namespace tarnvel::daemon {

inline constexpr std::string_view lock_file_name = "daemon.lock";

/// The data folder, held, and what holding it found to tell once the start line is out.
struct HeldDataFolder {
    File lock;
    /// The folder was open to others, as an earlier release left it.
    bool made_private = false;
    /// What stood at the lock's path that could not be removed, moved beside it.
    std::vector<fs::path> set_aside;
};

/// One daemon for a data folder. A second one would hand out a token of its own in the first one's place, take the
/// control file away when it ended, and share the database, while the first went on carrying the calls. The hold is
/// the operating system's lock on a file in the folder, which ends with its process however that ends: a daemon
/// that crashed keeps nobody out. It is taken before anything else is written there, in a folder that is the
/// user's all the way down by then: no folder above it that another user may change, the folder itself the user's
/// alone, and the daemon's files in it the user's own. Anything else is refused, naming what it is and whose.
Result<HeldDataFolder> hold_data_folder(const fs::path& directory);

} // namespace tarnvel::daemon
