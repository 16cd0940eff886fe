#include "daemon/api/debug.h"

namespace tarnvel::daemon {
namespace {

Task<Reply> disabled(std::string_view name) {
    co_return refuse(Status::not_found, fmt::format("{} endpoint disabled in release builds", name));
}

} // namespace

Task<Reply> telemetry_test_handler() {
    return disabled("test");
}

Task<Reply> debug_reset_sync_handler(std::optional<ResetSyncRequest> /*body*/) {
    return disabled("reset-sync");
}

Task<Reply> debug_factory_reset_handler(std::optional<FactoryResetRequest> /*body*/) {
    return disabled("factory-reset");
}

Task<Reply> debug_clear_call_history_handler() {
    return disabled("clear-call-history");
}

} // namespace tarnvel::daemon
