/*
 * Converts between 16-bit samples and G.711 bytes by arithmetic on segment and mantissa, not by
 * tables. The two public functions grow the output once and map each element through the coder of
 * the chosen law; no state passes from one sample to the next.
 */
#include "media-core/g711.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace tarnvel::media {
namespace {

constexpr int mu_law_bias = 132;
// With the bias added this makes 32767, so the segment stays within 7 and fits its three bits.
constexpr int mu_law_clip = 32635;

// 0 to 255 gives 0, 256 to 511 gives 1, and 16384 to 32767 gives 7.
int segment_of(int magnitude) {
    return static_cast<int>(std::bit_width(static_cast<unsigned>(magnitude) >> 8));
}

uint8_t encode_mu_law(int sample) {
    const int biased = std::min(std::abs(sample), mu_law_clip) + mu_law_bias;
    const int segment = segment_of(biased);
    // A sample of 1000 is 1132 with the bias: segment 3, mantissa 1, byte 0xCE, which decodes to
    // 988.
    const int mantissa = (biased >> (segment + 3)) & 0x0F;
    return static_cast<uint8_t>((segment << 4 | mantissa) ^ (sample >= 0 ? 0xFF : 0x7F));
}

int16_t decode_mu_law(int byte) {
    const int code = byte ^ 0xFF;
    const int biased = (((code & 0x0F) << 3) + mu_law_bias) << ((code >> 4) & 7);
    return static_cast<int16_t>((code & 0x80) != 0 ? mu_law_bias - biased : biased - mu_law_bias);
}

uint8_t encode_a_law(int sample) {
    // The complement, unlike a negation, takes -32768 to 32767, so the magnitude fits in 15 bits.
    const int magnitude = sample >= 0 ? sample : ~sample;
    const int segment = segment_of(magnitude);
    // Segments 0 and 1 have the same step of 16, hence the same shift.
    const int mantissa = (magnitude >> (std::max(segment, 1) + 3)) & 0x0F;
    return static_cast<uint8_t>((segment << 4 | mantissa) ^ (sample >= 0 ? 0xD5 : 0x55));
}

int16_t decode_a_law(int byte) {
    const int code = byte ^ 0x55;
    const int segment = (code >> 4) & 7;
    // The 8 puts the decoded value in the middle of its step.
    const int step = ((code & 0x0F) << 4) + 8;
    const int magnitude = segment == 0 ? step : (step + 0x100) << (segment - 1);
    return static_cast<int16_t>((code & 0x80) != 0 ? magnitude : -magnitude);
}

} // namespace

void g711_encode(G711Law law, std::span<const int16_t> samples, std::vector<uint8_t>& output) {
    const size_t start = output.size();
    output.resize(start + samples.size());
    std::ranges::transform(samples, output.data() + start, law == G711Law::A ? encode_a_law : encode_mu_law);
}

void g711_decode(G711Law law, std::span<const uint8_t> bytes, std::vector<int16_t>& output) {
    const size_t start = output.size();
    output.resize(start + bytes.size());
    std::ranges::transform(bytes, output.data() + start, law == G711Law::A ? decode_a_law : decode_mu_law);
}

} // namespace tarnvel::media
