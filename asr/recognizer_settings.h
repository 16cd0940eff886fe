#pragma once

#include "asr/model.h"

namespace tarnvel::asr {

/// The rate of the audio that a recogniser takes.
inline constexpr uint32_t sample_rate = 16'000;

struct RecognizerSettings {
    AsrModelSpec model;
    /// Where the model's files are, in place of the hub cache.
    std::optional<fs::path> model_dir;
    int32_t num_threads = 2;
    /// The seconds of silence that end an utterance.
    float rule2_min_trailing_silence = 0.8F;
    bool beam_search = false;
    bool enable_endpoint = true;
    /// Ends a download of the model's missing files.
    StopToken stop;
};

} // namespace tarnvel::asr
