#pragma once

#include "daemon/sync/uploader.h"

namespace tarnvel::daemon {

/// Announces the user's recordings and sends the audio that the platform lacks. A recording whose file is gone is
/// stamped without it; one that cannot be read just now stays for a later tick, and holds up no other. Neither does
/// one that the platform refuses.
Tick recordings_upload();

} // namespace tarnvel::daemon
