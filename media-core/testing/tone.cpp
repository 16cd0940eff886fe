/*
 * Makes test tones, converts whole spans between sample forms, and measures how strong one
 * frequency is in a sound. A tone measured at its own frequency gives about its amplitude.
 */
#include "media-core/testing/tone.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace tarnvel::testing {
namespace {

double phase(double hertz, size_t index, double per_second) {
    return 2 * std::numbers::pi * hertz * static_cast<double>(index) / per_second;
}

} // namespace

media::AudioClip tone(double hertz, uint32_t sample_rate, std::chrono::milliseconds length, double amplitude) {
    // A length that is not a whole number of samples is rounded down.
    std::vector<float> samples(sample_rate * length.count() / 1000);
    for (size_t index = 0; index < samples.size(); ++index) {
        samples[index] = static_cast<float>(amplitude * std::sin(phase(hertz, index, sample_rate)));
    }
    return {std::move(samples), sample_rate};
}

std::vector<int16_t> as_pcm16(std::span<const float> samples) {
    std::vector<int16_t> converted;
    media::append_as_pcm16(samples, converted);
    return converted;
}

std::vector<float> as_float(std::span<const int16_t> samples) {
    std::vector<float> converted;
    media::append_as_float(samples, converted);
    return converted;
}

double level_at(double hertz, std::span<const float> samples, uint32_t sample_rate) {
    const auto count = static_cast<double>(samples.size());
    std::complex<double> sum;
    for (size_t index = 0; index < samples.size(); ++index) {
        // One cosine cycle over the whole span: the window averages 1, so it keeps the level while
        // its faded ends curb leakage from other frequencies.
        const double hann_window = 1 - std::cos(phase(1, index, count));
        sum += samples[index] * hann_window * std::polar(1.0, phase(hertz, index, sample_rate));
    }
    // A sine of amplitude 0.5 sums to about 0.25 a sample, hence the 2.
    return samples.empty() ? 0 : 2 * std::abs(sum) / count;
}

} // namespace tarnvel::testing
