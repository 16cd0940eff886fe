#pragma once

#include "daemon/sip/sip_manager.h"
#include "daemon/sync/context.h"

namespace tarnvel::daemon {

/// Merges the platform's SIP accounts into ours, and makes the lines follow: new and changed ones come up, deleted
/// and disabled ones go down. Logs what it did, and what failed.
Task<> run_accounts_leg(SipManager sip, SyncContext context);

} // namespace tarnvel::daemon
