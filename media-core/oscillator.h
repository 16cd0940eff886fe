#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

/// What beeps are made of. A position counts samples from the start of the sound.
namespace tarnvel::media {

inline float sine_at(uint32_t position, uint32_t hertz, uint32_t sample_rate) {
    return static_cast<float>(std::sin(2 * std::numbers::pi * hertz * position / sample_rate));
}

/// The gain of a sound of `length` samples that fades in and out linearly, over `ramp` samples each.
inline float fade_at(uint32_t position, uint32_t length, uint32_t ramp) {
    return static_cast<float>(std::min({position, length - position, ramp})) / static_cast<float>(std::max(ramp, 1U));
}

} // namespace tarnvel::media
