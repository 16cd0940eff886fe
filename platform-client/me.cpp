#include "platform-client/me.h"

namespace tarnvel::platform {

Task<PlatformResult<PlatformMe>> fetch_me(PlatformClient client, StopToken stop) {
    co_return co_await client.fetch<PlatformMe>(PlatformRequest::get("/api/me"), stop);
}

Task<PlatformResult<>> revoke_current_token(PlatformClient client, StopToken stop) {
    co_return co_await client.send({.method = "POST", .path = "/api/auth/cli/tokens/revoke-current"}, stop);
}

} // namespace tarnvel::platform
