#pragma once

#include "daemon/api/extract.h"

/// The operations that are meant for development. They check their bodies, and then refuse.
namespace tarnvel::daemon {

struct ResetSyncRequest {
    std::vector<std::string> resources;
    static constexpr JsonRules json_rules{.defaulted = "resources"};
};
BOOST_DESCRIBE_STRUCT(ResetSyncRequest, (), (resources))

struct FactoryResetRequest {
    bool wipe_asr_models = false;
    static constexpr JsonRules json_rules{.defaulted = "wipe_asr_models"};
};
BOOST_DESCRIBE_STRUCT(FactoryResetRequest, (), (wipe_asr_models))

Task<Reply> telemetry_test_handler();
Task<Reply> debug_reset_sync_handler(std::optional<ResetSyncRequest> body);
Task<Reply> debug_factory_reset_handler(std::optional<FactoryResetRequest> body);
Task<Reply> debug_clear_call_history_handler();

} // namespace tarnvel::daemon
