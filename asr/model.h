#pragma once

#include "asr/error.h"
#include "base/async/stop.h"
#include "base/files.h"

#include <optional>

namespace tarnvel::asr {

/// A streaming model: its repository on the model hub, and the names of its files there.
struct AsrModelSpec {
    std::vector<std::string> required_files() const;

    /// "owner/name".
    std::string repo_id;
    std::string encoder;
    std::string decoder;
    /// A transducer has one; a model without is a paraformer.
    std::optional<std::string> joiner;
    std::string tokens;
    uint64_t approx_bytes = 0;
};

struct ModelFiles {
    fs::path encoder;
    fs::path decoder;
    std::optional<fs::path> joiner;
    fs::path tokens;
};

/// Finds the files in `model_dir`, else in `TARNVEL_ASR_MODEL_DIR`, else in the hub cache, which the hub fills
/// first when the model is not whole there (`stop` ends that download). Only the cache is ever downloaded into.
/// Blocks.
AsrResult<ModelFiles> resolve_model_files(const AsrModelSpec& model, const std::optional<fs::path>& model_dir,
                                          const StopToken& stop = {});

/// Whether the hub cache holds the whole model.
Task<bool> is_downloaded(AsrModelSpec model);

/// Brings the model into the hub cache, unless it is there or `TARNVEL_ASR_MODEL_DIR` stands in for the cache.
Task<AsrResult<>> download_model(AsrModelSpec model, StopToken stop);

} // namespace tarnvel::asr
