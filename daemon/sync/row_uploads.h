#pragma once

#include "daemon/sync/uploader.h"

/// The uploads that consist of rows alone. Each sends the signed-in user's rows only, and stamps a chunk as soon as
/// the platform has answered it with success, whatever it counts as accepted or skipped.
namespace tarnvel::daemon {

/// Finished calls, with the traces of their flows.
Shipped calls_upload_tick(SyncContext context);
Shipped transcripts_upload_tick(SyncContext context);
/// Synced accounts, never their passwords, and the tombstones of deleted ones.
Shipped accounts_upload_tick(SyncContext context);

} // namespace tarnvel::daemon
