#pragma once

#include "daemon/api/extract.h"

namespace tarnvel::daemon {

struct ModelDownloadQuery {
    std::optional<AsrPreset> preset;
};
BOOST_DESCRIBE_STRUCT(ModelDownloadQuery, (), (preset))

Task<Reply> asr_model_status_handler(ApiState state);
/// Answers at once; the outcome comes as events.
Task<Reply> asr_model_download_handler(ApiState state, Query<ModelDownloadQuery> query);

} // namespace tarnvel::daemon
