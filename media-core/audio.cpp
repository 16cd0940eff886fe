/*
 * Converts samples between 16 bits and floats and mixes channels to mono. Each function grows the
 * output and writes behind what it held, so the input must not be a view of it.
 */
#include "media-core/audio.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarnvel::media {

void append_as_float(std::span<const int16_t> samples, std::vector<float>& output) {
    const size_t start = output.size();
    output.resize(start + samples.size());
    std::ranges::transform(samples, output.data() + start,
                           [](int16_t sample) { return static_cast<float>(sample) / 32768.0F; });
}

void append_as_pcm16(std::span<const float> samples, std::vector<int16_t>& output) {
    const size_t start = output.size();
    output.resize(start + samples.size());
    std::ranges::transform(samples, output.data() + start, [](float sample) {
        // clamp lets NaN through, and casting that is undefined. 0.5 gives 16383.
        return static_cast<int16_t>(std::isnan(sample) ? 0.0F : std::clamp(sample, -1.0F, 1.0F) * 32767.0F);
    });
}

void append_as_mono(std::span<const float> interleaved, size_t channels, std::vector<float>& output) {
    const size_t start = output.size();
    // Rounds up: 5 samples of 2 channels make 3. `channels` must not be zero.
    output.resize(start + ((interleaved.size() + channels - 1) / channels));
    for (float& mono : std::span(output).subspan(start)) {
        const auto group = interleaved.first(std::min(channels, interleaved.size()));
        // Dividing by `channels`, not the group's size, counts missing samples as silence.
        mono = std::accumulate(group.begin(), group.end(), 0.0F) / static_cast<float>(channels);
        interleaved = interleaved.subspan(group.size());
    }
}

} // namespace tarnvel::media
