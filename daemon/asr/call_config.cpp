#include "daemon/asr/call_config.h"

#include "base/log.h"
#include "daemon/db/db.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::asr"};

} // namespace

Task<CallAsrConfig> call_asr_settings(Db db) {
    const auto settings = co_await db.get_asr_settings();
    if (!settings) {
        logger.warn("failed to read ASR settings — disabling for this call", {{"err", settings.error()}});
        co_return CallAsrConfig{};
    }
    CallAsrConfig config{.enabled = settings->enabled, .preset = settings->preset};
    if (const auto dir = settings->model_overrides.find(config.preset); dir != settings->model_overrides.end()) {
        config.model_dir = dir->second;
    }
    co_return config;
}

} // namespace tarnvel::daemon
