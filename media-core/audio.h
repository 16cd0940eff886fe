#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnvel::media {

/// Audio moves through a call in frames of 20 ms.
inline constexpr uint32_t frames_per_second = 50;

/// A stretch of a running stream: mono samples in [-1, 1].
struct AudioFrame {
    std::vector<float> samples;
    uint32_t sample_rate = 0;
};

/// A whole sound in the same form, such as a prompt.
using AudioClip = AudioFrame;

/// Appends each sample divided by 32768.
void append_as_float(std::span<const int16_t> samples, std::vector<float>& output);
/// Appends each sample clamped to [-1, 1], times 32767, truncated. What is not a number becomes silence.
void append_as_pcm16(std::span<const float> samples, std::vector<int16_t>& output);
/// Appends the mean of each group of `channels` samples. A short last group counts its missing samples as silence.
void append_as_mono(std::span<const float> interleaved, size_t channels, std::vector<float>& output);

} // namespace tarnvel::media
