#pragma once

#include "base/error.h"

namespace tarnvel::daemon {

/// Puts the secrets of the file that `TARNVEL_DEV_SECRETS_FILE` names into the store. False when the variable is
/// unset; a file that is missing or blank counts as loaded. Blocks.
Result<bool> load_dev_secrets();

} // namespace tarnvel::daemon
