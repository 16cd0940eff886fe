#pragma once

#include "base/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct SpeexResamplerState_;

namespace tarnvel::media {

/// Converts one mono stream to another rate with a band-limited sinc filter, or passes it through when the rates
/// are equal. The filter delays the sound by 80 samples of the lower rate.
class StreamingResampler {
public:
    /// The converter runs on `chunk_size` input samples at a time.
    static Result<StreamingResampler> create(uint32_t from_rate, uint32_t to_rate, size_t chunk_size);

    /// Appends the output of every chunk that the input completes; the rest of it waits for the next call.
    Result<> resample_chunk(std::span<const float> input, std::vector<float>& output);
    /// Appends the output of what waits, short of a chunk as it may be: for a sound that must be heard now.
    Result<> flush(std::vector<float>& output);

    uint32_t from_rate() const { return from_rate_; }

private:
    struct Destroy {
        void operator()(SpeexResamplerState_* converter) const;
    };

    StreamingResampler(uint32_t from_rate, uint32_t to_rate, size_t chunk_size)
        : from_rate_(from_rate), to_rate_(to_rate), chunk_size_(chunk_size) {}

    Result<> convert_pending(std::vector<float>& output);

    uint32_t from_rate_;
    uint32_t to_rate_;
    size_t chunk_size_;
    std::vector<float> pending_;
    std::unique_ptr<SpeexResamplerState_, Destroy> converter_;
};

} // namespace tarnvel::media
