#pragma once

#include "base/async/task.h"
#include "base/files.h"
#include "daemon/events/words.h"

namespace tarnvel::daemon {

class Db;

/// How one call is to be transcribed.
struct CallAsrConfig {
    /// Where the preset's files are, in place of the hub cache.
    std::optional<fs::path> model_dir;
    bool enabled = false;
    AsrPreset preset = AsrPreset::BilingualZhEn;
};

/// From the stored settings. A call whose settings cannot be read goes without transcripts.
Task<Result<CallAsrConfig>> call_asr_settings(Db db);

} // namespace tarnvel::daemon
