/*
 * Reads and writes WAV files by way of float samples. Loading settles the format code, sample
 * width and channel count before it looks for the data, turns each sample into a float from -1 to
 * 1, and then averages the channels. Writing builds the whole mono file in memory and keeps the
 * bits of each sample as they are.
 */
#include "media-core/pcm_wav.h"

#include "media-core/riff.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tarnvel::media {
namespace {

constexpr uint16_t format_integer = 1;
constexpr uint16_t format_float = 3;
constexpr uint16_t format_extensible = 0xFFFE;

/// The extensible form holds the true format code in the first two bytes of a GUID.
constexpr size_t guid_offset = 8;
// The length is given because the text begins with a zero byte, at which a plain C string would
// end.
constexpr std::string_view guid_tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);

uint32_t sample_format_of(const WavFormat& format) {
    // An extension too short for the code leaves the extensible code itself, which `load_pcm_wav`
    // refuses.
    const bool has_guid = format.code == format_extensible && format.extension.size() >= guid_offset + 2;
    return has_guid ? little_endian(format.extension.substr(guid_offset, 2)) : format.code;
}

float float_sample(std::string_view bytes) {
    const auto sample = std::bit_cast<float>(little_endian(bytes));
    // NaN is handled first, as `std::clamp` would let it through.
    return std::isnan(sample) ? 0.0F : std::clamp(sample, -1.0F, 1.0F);
}

/// Eight-bit samples are unsigned, and all wider ones signed.
float integer_sample(std::string_view bytes) {
    constexpr uint32_t sign_bit = 1U << 31;
    // Shifted to the top, every width has its sign at bit 31 and shares one divisor: a 16-bit
    // 0x4000 becomes 0x40000000, or 0.5. An 8-bit 0x80 becomes 0 once the sign bit is flipped.
    const uint32_t widened = little_endian(bytes) << (32 - 8 * bytes.size());
    return static_cast<float>(static_cast<int32_t>(bytes.size() == 1 ? widened ^ sign_bit : widened)) /
           static_cast<float>(sign_bit);
}

} // namespace

Result<AudioClip> load_pcm_wav(std::string_view file) {
    TRY_ASSIGN(const WavFormat format, read_wav_format(file));
    const uint32_t code = sample_format_of(format);
    // Bits that do not make whole bytes give width 0, which the next check refuses, so the
    // division below is never by zero.
    const size_t width = format.bits_per_sample % 8 == 0 ? format.bits_per_sample / 8 : 0;
    if (!(code == format_integer && width >= 1 && width <= 4) && !(code == format_float && width == 4)) {
        return fail("unsupported sample format {} with {} bits", code, format.bits_per_sample);
    }
    if (format.channels == 0) {
        return fail("no channels");
    }
    const auto data = find_chunk(file, "data");
    if (!data) {
        return fail("no data chunk");
    }

    // The division drops a sample cut short at the end.
    std::vector<float> interleaved(data->size() / width);
    for (size_t index = 0; index < interleaved.size(); ++index) {
        const std::string_view bytes = data->substr(index * width, width);
        interleaved[index] = code == format_float ? float_sample(bytes) : integer_sample(bytes);
    }
    AudioClip clip{.sample_rate = format.sample_rate};
    append_as_mono(interleaved, format.channels, clip.samples);
    return clip;
}

std::string to_float_wav(const AudioClip& clip) {
    // "WAVE" is 4 bytes, the format chunk 8 + 40, and the data chunk's header 8.
    constexpr uint32_t header_after_riff_size = 60;
    constexpr uint32_t format_size = 40;
    constexpr uint16_t channels = 1;
    constexpr uint16_t sample_bytes = sizeof(float);
    constexpr uint16_t sample_bits = 8 * sample_bytes;
    // The valid bits take 2 bytes, the channel mask 4 and the GUID 16.
    constexpr uint16_t extension_size = 22;
    constexpr uint32_t channel_mask = 1;
    const auto data_size = static_cast<uint32_t>(clip.samples.size() * sample_bytes);

    std::string file;
    // Each value takes as many bytes as its type, so the types of the constants fix the file's
    // layout.
    const auto append = [&](auto... values) { (append_little_endian(file, values), ...); };
    file += "RIFF";
    append(header_after_riff_size + data_size);
    file += "WAVEfmt ";
    append(format_size, format_extensible, channels, clip.sample_rate, clip.sample_rate * sample_bytes, sample_bytes,
           sample_bits, extension_size, sample_bits, channel_mask, format_float);
    file += guid_tail;
    file += "data";
    append(data_size);
    for (const float sample : clip.samples) {
        append(std::bit_cast<uint32_t>(sample));
    }
    return file;
}

} // namespace tarnvel::media
