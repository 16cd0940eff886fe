#include "daemon/api/events.h"
#include "daemon/api/platform.h"
#include "daemon/api/router.h"
#include "daemon/api/sharing.h"

namespace tarnvel::daemon {
namespace {

Task<Reply> health_handler() {
    co_return text(Status::ok, "ok");
}

} // namespace

std::span<const Route> routes() {
    static const std::vector<Route> table{
        {"GET", "/health", health_handler},
        {"GET", "/events", events_handler},
        {"GET", "/calls/{id}/share", get_share_handler},
        {"POST", "/calls/{id}/share", share_handler},
        {"DELETE", "/calls/{id}/share", unshare_handler},
        {"GET", "/platform/session", get_platform_session_handler},
        {"DELETE", "/platform/session", sign_out_handler},
        {"POST", "/platform/session/refresh", refresh_platform_session_handler},
        {"POST", "/platform/sign-in/start", sign_in_start_handler},
        {"POST", "/platform/sign-in/complete", sign_in_complete_handler},
        {"POST", "/platform/heartbeat", platform_heartbeat_handler},
        {"POST", "/platform/refresh", platform_refresh_handler},
        {"GET", "/platform/sip-providers", list_sip_providers_handler},
        {"GET", "/internal/platform-token", get_platform_token_handler},
    };
    return table;
}

} // namespace tarnvel::daemon
