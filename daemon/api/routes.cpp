#include "daemon/api/events.h"
#include "daemon/api/router.h"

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
    };
    return table;
}

} // namespace tarnvel::daemon
