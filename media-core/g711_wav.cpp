/*
 * Decodes the data chunk to 16-bit samples, turns those into floats and averages the channels into
 * the clip. The format code is looked at first, so a missing data chunk is an error only in a file
 * known to be G.711.
 */
#include "media-core/g711_wav.h"

#include "media-core/g711.h"
#include "media-core/riff.h"

#include <algorithm>

namespace tarnvel::media {
namespace {

constexpr uint32_t format_a_law = 6;
constexpr uint32_t format_mu_law = 7;

} // namespace

Result<std::optional<AudioClip>> load_g711_wav(std::string_view file) {
    const auto format = read_wav_format(file);
    // A header that cannot be read counts as another kind of file too, and its error is dropped.
    if (!format || (format->code != format_a_law && format->code != format_mu_law)) {
        return std::nullopt;
    }
    const auto data = find_chunk(file, "data");
    if (!data) {
        return fail("G.711 WAV has no data chunk");
    }

    std::vector<int16_t> decoded;
    g711_decode(format->code == format_a_law ? G711Law::A : G711Law::Mu,
                {reinterpret_cast<const uint8_t*>(data->data()), data->size()}, decoded);
    std::vector<float> interleaved;
    append_as_float(decoded, interleaved);
    AudioClip clip{.sample_rate = format->sample_rate};
    // A header that gives 0 channels is taken as mono.
    append_as_mono(interleaved, std::max(format->channels, 1U), clip.samples);
    return clip;
}

} // namespace tarnvel::media
