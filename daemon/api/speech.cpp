/*
 * Reports on the speech recognition models and starts their download. A status request waits for
 * the transcriber's list, while a download request is accepted as soon as start_download returns.
 */
#include "daemon/api/speech.h"

namespace tarnvel::daemon {

Task<Reply> asr_model_status_handler(ApiState state) {
    const auto items = co_await state.transcriber.model_status_items();
    co_return json(Json::object({{"feature_enabled", true}, {"items", items}}));
}

Task<Reply> asr_model_download_handler(ApiState state, Query<ModelDownloadQuery> query) {
    // Settings are read only when the query names no preset, so a named one can be downloaded even
    // if the database fails.
    if (!query.preset) {
        CO_TRY_ASSIGN(const AsrSettings settings,
                      or_500(co_await state.db.get_asr_settings(), "failed to load ASR settings for download"));
        query.preset = settings.preset;
    }
    state.transcriber.start_download(*query.preset);
    co_return json(Json::object({{"accepted", true}}));
}

} // namespace tarnvel::daemon
