#include "media-core/g711_wav.h"

#include "media-core/g711.h"

#include <algorithm>

namespace tarnvel::media {
namespace {

constexpr size_t riff_header_size = 12;
constexpr size_t chunk_header_size = 8;
constexpr size_t format_size = 16;
constexpr uint32_t format_a_law = 6;
constexpr uint32_t format_mu_law = 7;

uint32_t little_endian(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t index = 0; index < bytes.size(); ++index) {
        value |= uint32_t{static_cast<uint8_t>(bytes[index])} << (8 * index);
    }
    return value;
}

/// The body of the first such chunk, cut at the end of the file.
std::optional<std::string_view> find_chunk(std::string_view file, std::string_view id) {
    uint64_t offset = riff_header_size;
    while (offset + chunk_header_size <= file.size()) {
        const uint64_t size = little_endian(file.substr(offset + 4, 4));
        if (file.substr(offset, 4) == id) {
            return file.substr(offset + chunk_header_size, size);
        }
        offset += chunk_header_size + size + (size & 1);
    }
    return std::nullopt;
}

} // namespace

Result<std::optional<AudioClip>> load_g711_wav(std::string_view file) {
    if (file.size() < riff_header_size || !file.starts_with("RIFF") || file.substr(8, 4) != "WAVE") {
        return std::nullopt;
    }
    const auto format = find_chunk(file, "fmt ");
    if (!format || format->size() < format_size) {
        return std::nullopt;
    }
    const uint32_t code = little_endian(format->substr(0, 2));
    if (code != format_a_law && code != format_mu_law) {
        return std::nullopt;
    }
    const auto data = find_chunk(file, "data");
    if (!data) {
        return fail("G.711 WAV has no data chunk");
    }

    std::vector<int16_t> decoded;
    g711_decode(code == format_a_law ? G711Law::A : G711Law::Mu,
                {reinterpret_cast<const uint8_t*>(data->data()), data->size()}, decoded);
    std::vector<float> interleaved;
    append_as_float(decoded, interleaved);
    AudioClip clip{.sample_rate = little_endian(format->substr(4, 4))};
    append_as_mono(interleaved, std::max(little_endian(format->substr(2, 2)), 1U), clip.samples);
    return clip;
}

} // namespace tarnvel::media
