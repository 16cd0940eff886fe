#pragma once

#include "media-core/audio.h"
#include "media-core/resampler.h"

#include <optional>

namespace tarnvel::daemon {

/// Turns sound of any rate and length into the 20 ms frames of a codec. What does not fill a frame waits for more.
class FrameCutter {
public:
    explicit FrameCutter(uint32_t codec_rate) : codec_rate_(codec_rate) {}

    /// When the rate changes, less than 30 ms at the old rate may be lost.
    Result<> add(const media::AudioFrame& frame);
    /// The next whole frame, or an empty one. It is the caller's to change, until the next `add`.
    std::span<int16_t> next_frame();

private:
    uint32_t codec_rate_;
    std::optional<media::StreamingResampler> resampler_;
    std::vector<float> resampled_;
    std::vector<int16_t> samples_;
    size_t taken_ = 0;
};

} // namespace tarnvel::daemon
