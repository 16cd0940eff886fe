#pragma once

#include "daemon/sync/context.h"

namespace tarnvel::daemon {

/// Mirrors the user's published flows, page by page: nothing is pruned unless every page has arrived. Logs what it
/// did, and what failed. True when a definition has changed.
Task<bool> run_flows_leg(SyncContext context);

} // namespace tarnvel::daemon
