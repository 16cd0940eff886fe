#pragma once

#include "daemon/sip/sip_manager.h"

namespace tarnvel::daemon {

/// Starts the enabled accounts of whoever is signed in, or the unclaimed ones, each with its saved password, and
/// stops the lines of everyone else. Returns when each line has had its first attempt; logs what fails, and may run
/// again at any time.
Task<> load_accounts_in_scope(SipManager sip);

/// Loads the accounts whenever the platform session changes, without waiting for the previous load.
Task<> account_reload_task(SipManager sip, EventSubscription events, StopToken stop);

} // namespace tarnvel::daemon
