/*
 * Picks one call's transcription settings from the stored ones. Only the chosen preset's folder
 * override is used; without one, model_dir stays empty.
 */
#include "daemon/asr/call_config.h"

#include "daemon/db/db.h"

namespace tarnvel::daemon {

Task<Result<CallAsrConfig>> call_asr_settings(Db db) {
    CO_TRY_ASSIGN(const AsrSettings settings, co_await db.get_asr_settings());
    CallAsrConfig config{.enabled = settings.enabled, .preset = settings.preset};
    if (const auto dir = settings.model_overrides.find(config.preset); dir != settings.model_overrides.end()) {
        config.model_dir = dir->second;
    }
    co_return config;
}

} // namespace tarnvel::daemon
