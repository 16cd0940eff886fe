#pragma once

#include "daemon/sync/backlog_tick.h"

/// The uploads that consist of rows alone. Each sends the signed-in user's rows only, and stamps a chunk as soon as
/// the platform has answered it with success, whatever it counts as accepted or skipped. A row that the platform
/// refuses on its own goes again later, as `BacklogTick` says.
namespace tarnvel::daemon {

/// Finished calls, with the traces of their flows.
Tick calls_upload();
Tick transcripts_upload();
/// Synced accounts, never their passwords, and the tombstones of deleted ones.
Tick accounts_upload();

} // namespace tarnvel::daemon
