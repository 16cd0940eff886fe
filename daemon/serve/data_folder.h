#pragma once

#include "base/files.h"

namespace tarnvel::daemon {

/// One daemon for a data folder. A second one would hand out a token of its own in the first one's place, take the
/// control file away when it ended, and share the database, while the first went on carrying the calls. The hold is
/// the operating system's lock on a file in the folder, which ends with its process however that ends: a daemon
/// that crashed keeps nobody out. It is taken before anything else is written there, and kept with the returned file,
/// in a folder that is the user's alone by then: another user's is refused, naming its owner.
Result<File> hold_data_folder(const fs::path& directory);

} // namespace tarnvel::daemon
