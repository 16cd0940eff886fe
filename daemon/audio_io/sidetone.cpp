/*
 * Mixes a short two-tone beep into the speaker's periods, carrying its position from one call to
 * the next in `remaining_`.
 */
#include "daemon/audio_io/sidetone.h"

#include "media-core/oscillator.h"

#include <algorithm>
#include <array>

namespace tarnvel::daemon {
namespace {

constexpr uint32_t length_ms = 120;
constexpr uint32_t ramp_ms = 5;
// Applies to each of the two sines, so together they peak at 0.36 at most.
constexpr float level = 0.18F;

struct KeyTones {
    uint32_t low;
    uint32_t high;
};

/// ITU-T Q.23, in the order of the event codes: 0 to 9, *, #, A to D.
constexpr std::array<KeyTones, 16> key_tones{{
    // clang-format off
    {941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336}, {770, 1477}, {852, 1209},
    {852, 1336}, {852, 1477}, {941, 1209}, {941, 1477}, {697, 1633}, {770, 1633}, {852, 1633}, {941, 1633},
    // clang-format on
}};

} // namespace

void Sidetone::mix_into(std::span<float> samples) {
    const uint32_t total = sample_rate_ * length_ms / 1000;
    // The exchange takes a request just once. `no_key` and other codes past the table leave a
    // sounding tone alone.
    if (const uint8_t key = requested_.exchange(no_key); key < key_tones.size()) {
        key_ = key;
        remaining_ = total;
    }
    const auto [low, high] = key_tones[key_];
    for (float& sample : samples.first(std::min<size_t>(samples.size(), remaining_))) {
        // Counts from 0 up to `total` - 1, which is 5759 at 48000 Hz. With nothing remaining the
        // loop has no samples.
        const uint32_t position = total - remaining_--;
        sample += (media::sine_at(position, low, sample_rate_) + media::sine_at(position, high, sample_rate_)) *
                  media::fade_at(position, total, sample_rate_ * ramp_ms / 1000) * level;
    }
}

} // namespace tarnvel::daemon
