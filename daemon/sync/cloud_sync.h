#pragma once

#include "base/async/task_group.h"
#include "daemon/sip/sip_manager.h"
#include "daemon/sync/context.h"

namespace tarnvel::daemon {

/// Starts the supervisors of the calls, the transcripts, the recordings, and the accounts with the flows. They run
/// on the control strand, and their group's stop aborts every transfer.
void start_cloud_sync(TaskGroup& tasks, const SyncServices& services, const SipManager& sip);

} // namespace tarnvel::daemon
