/*
 * Walks the chunks of a RIFF/WAVE file held in memory and reads its format header. What it finds
 * are views into the caller's bytes, which must outlive them.
 */
#include "media-core/riff.h"

namespace tarnvel::media {
namespace {

constexpr size_t riff_header_size = 12;
constexpr size_t chunk_header_size = 8;
constexpr size_t format_size = 16;

} // namespace

uint32_t little_endian(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t index = 0; index < bytes.size(); ++index) {
        value |= uint32_t{static_cast<uint8_t>(bytes[index])} << (8 * index);
    }
    return value;
}

std::optional<std::string_view> find_chunk(std::string_view file, std::string_view id) {
    // In 32 bits, a chunk size near 4 GiB would wrap the offset and send the walk back.
    uint64_t offset = riff_header_size;
    while (offset + chunk_header_size <= file.size()) {
        const uint64_t size = little_endian(file.substr(offset + 4, 4));
        if (file.substr(offset, 4) == id) {
            return file.substr(offset + chunk_header_size, size);
        }
        // Chunks start at even offsets: one of 5 bytes takes 8 + 5 + 1.
        offset += chunk_header_size + size + (size & 1);
    }
    return std::nullopt;
}

Result<WavFormat> read_wav_format(std::string_view file) {
    // The size comes first, as `substr` throws when its start is past the end.
    if (file.size() < riff_header_size || !file.starts_with("RIFF") || file.substr(8, 4) != "WAVE") {
        return fail("not a RIFF/WAVE file");
    }
    const auto format = find_chunk(file, "fmt ");
    if (!format || format->size() < format_size) {
        return fail("no usable format chunk");
    }
    // Bytes 8 to 13, the byte rate and block size, are passed over.
    return WavFormat{.code = little_endian(format->substr(0, 2)),
                     .channels = little_endian(format->substr(2, 2)),
                     .sample_rate = little_endian(format->substr(4, 4)),
                     .bits_per_sample = little_endian(format->substr(14, 2)),
                     .extension = format->substr(format_size)};
}

} // namespace tarnvel::media
