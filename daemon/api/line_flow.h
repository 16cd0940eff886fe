#pragma once

#include "daemon/api/extract.h"

/// Which flow answers a line, and what stands in its way. A line may be armed before its account or its flow has
/// reached this device, so neither has to exist; only an account outside the owner's scope is refused.
namespace tarnvel::daemon {

Task<Reply> get_line_flow_handler(ApiState state, std::string account_id);
Task<Reply> put_line_flow_handler(ApiState state, std::string account_id, LineFlowSettings body);

} // namespace tarnvel::daemon
