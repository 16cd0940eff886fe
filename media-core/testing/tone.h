#pragma once

#include "media-core/audio.h"

#include <chrono>

namespace tarnvel::testing {

/// A sine that starts at phase zero.
media::AudioClip tone(double hertz, uint32_t sample_rate, std::chrono::milliseconds length, double amplitude = 0.5);

std::vector<int16_t> as_pcm16(std::span<const float> samples);
std::vector<float> as_float(std::span<const int16_t> samples);

/// The amplitude of one frequency in the samples: 0.5 for the default `tone`, near zero when it is absent.
double level_at(double hertz, std::span<const float> samples, uint32_t sample_rate);

} // namespace tarnvel::testing
