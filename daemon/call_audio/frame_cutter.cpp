#include "daemon/call_audio/frame_cutter.h"

namespace tarnvel::daemon {

Result<> FrameCutter::add(const media::AudioFrame& frame) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(std::exchange(taken_, 0)));
    if (!resampler_ || resampler_->from_rate() != frame.sample_rate) {
        // A chunk of 20 ms gives one frame for each that arrives, so packets never leave in pairs.
        TRY_ASSIGN(resampler_, media::StreamingResampler::create(frame.sample_rate, codec_rate_,
                                                                 frame.sample_rate / media::frames_per_second));
    }
    resampled_.clear();
    TRY(resampler_->resample_chunk(frame.samples, resampled_));
    media::append_as_pcm16(resampled_, samples_);
    return {};
}

std::span<int16_t> FrameCutter::next_frame() {
    const size_t length = codec_rate_ / media::frames_per_second;
    if (samples_.size() - taken_ < length) {
        return {};
    }
    return std::span(samples_).subspan(std::exchange(taken_, taken_ + length), length);
}

} // namespace tarnvel::daemon
