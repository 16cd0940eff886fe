#include "media-core/resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>

namespace tarnvel::media {
namespace {

/// A cut-off at 0.95 of the lower Nyquist frequency, 128 taps, aliases over 90 dB down: on the way to or from
/// 8000 Hz the filter delays by 8 ms, 2 less than at the next quality.
constexpr int quality = 7;
/// The filter grows with the ratio, and a rate may come from a file's header.
constexpr uint32_t highest_rate = 768'000;
/// Room for the samples by which one pass may exceed the exact ratio.
constexpr size_t output_slack = 10;

} // namespace

void StreamingResampler::Destroy::operator()(SpeexResamplerState* converter) const {
    speex_resampler_destroy(converter);
}

Result<StreamingResampler> StreamingResampler::create(uint32_t from_rate, uint32_t to_rate, size_t chunk_size) {
    if (from_rate == 0 || to_rate == 0) {
        return fail("sample rate must be non-zero");
    }
    StreamingResampler resampler(from_rate, to_rate, chunk_size);
    if (from_rate == to_rate) {
        return resampler;
    }
    if (chunk_size == 0) {
        return fail("chunk_size must be non-zero");
    }
    if (std::max(from_rate, to_rate) > highest_rate) {
        return fail("sample rate must be at most {} Hz", highest_rate);
    }
    int error = 0;
    resampler.converter_.reset(speex_resampler_init(1, from_rate, to_rate, quality, &error));
    if (!resampler.converter_) {
        return fail("{}", speex_resampler_strerror(error));
    }
    resampler.pending_.reserve(chunk_size);
    return resampler;
}

Result<> StreamingResampler::resample_chunk(std::span<const float> input, std::vector<float>& output) {
    if (!converter_) {
        output.insert(output.end(), input.begin(), input.end());
        return {};
    }
    while (!input.empty()) {
        const auto taken = input.first(std::min(input.size(), chunk_size_ - pending_.size()));
        pending_.insert(pending_.end(), taken.begin(), taken.end());
        input = input.subspan(taken.size());
        if (pending_.size() == chunk_size_) {
            TRY(convert_pending(output));
        }
    }
    return {};
}

Result<> StreamingResampler::flush(std::vector<float>& output) {
    return pending_.empty() ? Result<>{} : convert_pending(output);
}

Result<> StreamingResampler::convert_pending(std::vector<float>& output) {
    const size_t start = output.size();
    auto consumed = static_cast<spx_uint32_t>(pending_.size());
    auto produced = static_cast<spx_uint32_t>((pending_.size() * to_rate_ / from_rate_) + output_slack);
    output.resize(start + produced);
    const int error =
        speex_resampler_process_float(converter_.get(), 0, pending_.data(), &consumed, &output[start], &produced);
    if (error != RESAMPLER_ERR_SUCCESS) {
        output.resize(start);
        return fail("{}", speex_resampler_strerror(error));
    }
    output.resize(start + produced);
    pending_.clear();
    return {};
}

} // namespace tarnvel::media
