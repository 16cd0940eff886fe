#pragma once

#include "daemon/api/extract.h"
#include "daemon/flow/readiness.h"

/// The owner's call flows as this device has them. A flow that is broken is shown as such, and is no error.
namespace tarnvel::daemon {

Task<Reply> list_flows_handler(ApiState state);
Task<Reply> get_flow_handler(ApiState state, std::string id);
/// Serves only a clip that the stored flow refers to.
Task<Reply> flow_asset_handler(ApiState state, std::string id, std::string asset_ref);

/// The root of the flow-asset cache.
Result<fs::path, Refusal> flow_asset_store();
Task<Result<FlowStatus, Refusal>> flow_status(fs::path cache_root, StoredFlowDefinition definition);

} // namespace tarnvel::daemon
