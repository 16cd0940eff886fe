#pragma once

#include "base/http/server.h"
#include "daemon/api/state.h"

namespace tarnvel::daemon {

/// Serves the local API until the stop. A request meets CORS, the Host and Origin guard, the token guard and the
/// router, in that order. Fails only when it cannot start.
Task<Result<>> serve_api(http::Listener listener, std::string token, ApiState state, StopToken stop);

} // namespace tarnvel::daemon
