#pragma once

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// What the readers and writers of RIFF/WAVE files have in common.
namespace tarnvel::media {

/// Of up to four bytes.
uint32_t little_endian(std::string_view bytes);

template <std::unsigned_integral T>
void append_little_endian(std::string& bytes, T value) {
    for (size_t index = 0; index < sizeof value; ++index) {
        bytes.push_back(static_cast<char>(value >> (8 * index)));
    }
}

/// The body of the first such chunk, cut at the end of the file.
std::optional<std::string_view> find_chunk(std::string_view file, std::string_view id);

/// What a file says of its samples, unchecked.
struct WavFormat {
    uint32_t code;
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t bits_per_sample;
    /// What the format chunk holds after these.
    std::string_view extension;
};

/// Fails unless the file is RIFF/WAVE and has a whole format chunk.
Result<WavFormat> read_wav_format(std::string_view file);

} // namespace tarnvel::media
