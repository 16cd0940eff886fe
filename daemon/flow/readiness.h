#pragma once

#include "base/files.h"
#include "daemon/db/flows.h"

namespace tarnvel::daemon {

/// Whether a flow can answer calls on this device, and if not, why.
struct FlowStatus {
    bool valid = false;
    std::vector<std::string> errors;
    /// Every prompt has a recording.
    bool runnable = false;
    /// And none of those that are cached is refused by the loader that plays it.
    bool playable = false;
    std::vector<std::string> missing_assets;
    bool ready = false;
    std::vector<std::string> unplayable_assets;
};
BOOST_DESCRIBE_STRUCT(FlowStatus, (), (valid, errors, runnable, playable, missing_assets, ready, unplayable_assets))

/// Blocks.
FlowStatus flow_readiness(const fs::path& cache_root, const StoredFlowDefinition& definition);

} // namespace tarnvel::daemon
