#pragma once

#include "base/files.h"
#include "daemon/db/db.h"
#include "flow/document.h"

namespace tarnvel::daemon {

/// A valid flow whose every prompt has its recording in the cache.
struct RunnableFlow {
    flow::Flow flow;
    StoredFlowDefinition definition;
    fs::path asset_dir;
};

/// The flow that answers the line's next call, for the user who is signed in now. Nothing means that the call
/// rings through; if the line is armed, one warning has said why.
Task<std::optional<RunnableFlow>> flow_for_armed_line(Db db, AccountId line_id, Owner signed_in, fs::path cache_root);

} // namespace tarnvel::daemon
