/*
 * Converts between a device's raw bytes and float samples, where full scale is 1.
 * `with_stored_type` turns the format into a C++ type, and both append functions do their work in
 * a lambda templated on it. Formats other than I16 and U16 are handled as float there, so callers
 * need to ask `is_convertible` first.
 */
#include "daemon/audio_io/sample_format.h"

#include <algorithm>
#include <cstring>

namespace tarnvel::daemon {
namespace {

constexpr float full_scale = 32768.0F;
constexpr int unsigned_zero = 32768;

template <class Stored>
float from_stored(Stored sample) {
    if constexpr (std::floating_point<Stored>) {
        return sample;
    } else {
        // The subtraction is done in `int`, so U16 can go below zero: 0 gives -1.0, 32768 gives 0
        // and 49152 gives 0.5.
        return static_cast<float>(sample - (std::is_signed_v<Stored> ? 0 : unsigned_zero)) / full_scale;
    }
}

template <class Stored>
Stored to_stored(float sample) {
    if constexpr (std::floating_point<Stored>) {
        return sample;
    } else {
        // The positive side ends one step earlier: 1.0 scales to 32768 and is held at 32767, which
        // U16 stores as 65535. Clamping comes before the cast, which is undefined for values out
        // of range.
        const auto scaled = static_cast<int>(std::clamp(sample * full_scale, -full_scale, full_scale - 1));
        return static_cast<Stored>(scaled + (std::is_signed_v<Stored> ? 0 : unsigned_zero));
    }
}

/// Calls back with a value of the type that the format stores.
void with_stored_type(SampleFormat format, auto use) {
    if (format == SampleFormat::I16) {
        use(int16_t{});
    } else if (format == SampleFormat::U16) {
        use(uint16_t{});
    } else {
        use(float{});
    }
}

} // namespace

bool is_convertible(SampleFormat format) {
    return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::U16;
}

void append_from_device(SampleFormat format, std::span<const std::byte> buffer, std::vector<float>& samples) {
    with_stored_type(format, [&]<class Stored>(Stored stored) {
        const size_t start = samples.size();
        samples.resize(start + (buffer.size() / sizeof stored));
        const std::byte* next = buffer.data();
        for (float& sample : std::span(samples).subspan(start)) {
            // Copied bytewise, as the buffer need not be aligned for the stored type.
            std::memcpy(&stored, next, sizeof stored);
            sample = from_stored(stored);
            next += sizeof stored;
        }
    });
}

void append_for_device(SampleFormat format, std::span<const float> mono, size_t channels,
                       std::vector<std::byte>& buffer) {
    with_stored_type(format, [&]<class Stored>(Stored stored) {
        const size_t start = buffer.size();
        // For example, 480 samples for two channels of I16 take 1920 bytes.
        buffer.resize(start + (mono.size() * channels * sizeof stored));
        std::byte* next = buffer.data() + start;
        for (const float sample : mono) {
            stored = to_stored<Stored>(sample);
            for (size_t channel = 0; channel < channels; ++channel, next += sizeof stored) {
                std::memcpy(next, &stored, sizeof stored);
            }
        }
    });
}

} // namespace tarnvel::daemon
