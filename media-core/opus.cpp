/*
 * Wraps the libopus encoder and decoder, whose state each object owns. `create()` gives an object
 * only once the library has made that state and, for the encoder, has taken every setting. Each
 * coding call grows the output to the most it may need, lets the library write in place, and cuts
 * it back to what was written. The three ways to decode differ only in the packet, room and FEC
 * flag that they hand to `run()`.
 */
#include "media-core/opus.h"

#include <opus.h>

#include <algorithm>
#include <array>

namespace tarnvel::media {
namespace {

constexpr size_t largest_packet = 1500;
/// 120 ms, the longest that a packet can be.
constexpr size_t longest_packet_samples = 6 * opus_frame_samples;

struct Setting {
    std::string_view operation;
    std::string_view request_name;
    int request;
    opus_int32 value;
};

// The encoder adds in-band copies only when it expects loss, so `set_inband_fec` has no effect
// without a loss percentage above 0.
constexpr std::array encoder_settings{
    Setting{"set_bitrate", "OPUS_SET_BITRATE_REQUEST", OPUS_SET_BITRATE_REQUEST, 28'000},
    Setting{"set_inband_fec", "OPUS_SET_INBAND_FEC_REQUEST", OPUS_SET_INBAND_FEC_REQUEST, 1},
    Setting{"set_packet_loss_perc", "OPUS_SET_PACKET_LOSS_PERC_REQUEST", OPUS_SET_PACKET_LOSS_PERC_REQUEST, 10},
    Setting{"set_dtx", "OPUS_SET_DTX_REQUEST", OPUS_SET_DTX_REQUEST, 0},
};

std::unexpected<Error> opus_failure(std::string_view operation, std::string_view call, int code) {
    return fail("opus {}: {}: {}", operation, call, opus_strerror(code));
}

} // namespace

void OpusEncoder::Destroy::operator()(::OpusEncoder* state) const {
    opus_encoder_destroy(state);
}

Result<OpusEncoder> OpusEncoder::create() {
    OpusEncoder encoder;
    int code = OPUS_OK;
    encoder.state_.reset(opus_encoder_create(opus_sample_rate, 1, OPUS_APPLICATION_VOIP, &code));
    if (!encoder.state_) {
        return opus_failure("encoder create", "opus_encoder_create", code);
    }
    for (const Setting& setting : encoder_settings) {
        code = opus_encoder_ctl(encoder.state_.get(), setting.request, setting.value);
        // Returning here also destroys the encoder already made, as the local object owns it.
        if (code != OPUS_OK) {
            return opus_failure(setting.operation, fmt::format("opus_encoder_ctl(ffi :: {})", setting.request_name),
                                code);
        }
    }
    return encoder;
}

Result<size_t> OpusEncoder::encode_frame(std::span<const int16_t> samples, std::vector<uint8_t>& output) {
    // `opus_encode` is told the frame size, not the span's, and would read past the end of a
    // shorter one.
    if (samples.size() != opus_frame_samples) {
        return fail("opus encode: expected one 20 ms frame ({} samples), got {}", opus_frame_samples, samples.size());
    }
    const size_t start = output.size();
    output.resize(start + largest_packet);
    const int size = opus_encode(state_.get(), samples.data(), opus_frame_samples, &output[start], largest_packet);
    // A negative size is an error code; counted as 0, it takes back all the room and keeps what
    // the output held before.
    output.resize(start + std::max(size, 0));
    if (size < 0) {
        return opus_failure("encode", "opus_encode", size);
    }
    return size;
}

void OpusDecoder::Destroy::operator()(::OpusDecoder* state) const {
    opus_decoder_destroy(state);
}

Result<OpusDecoder> OpusDecoder::create() {
    OpusDecoder decoder;
    int code = OPUS_OK;
    decoder.state_.reset(opus_decoder_create(opus_sample_rate, 1, &code));
    if (!decoder.state_) {
        return opus_failure("decoder create", "opus_decoder_create", code);
    }
    return decoder;
}

// The packet's length is not looked up, so it gets room for the longest: 1920 samples.
Result<size_t> OpusDecoder::decode(std::span<const uint8_t> packet, std::vector<int16_t>& output) {
    return run("decode", packet, longest_packet_samples, false, output);
}

Result<size_t> OpusDecoder::decode_fec(std::span<const uint8_t> packet, std::vector<int16_t>& output) {
    // With FEC, libopus takes the room as the length of the missing sound, so it must be exact;
    // the room for the longest packet would be filled out with concealment.
    const int count =
        opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), opus_sample_rate);
    if (count < 0) {
        return opus_failure("fec frame sizing", "opus_packet_get_nb_samples", count);
    }
    return run("fec decode", packet, count, true, output);
}

Result<size_t> OpusDecoder::decode_plc(std::vector<int16_t>& output) {
    // No packet at all is how libopus is asked to conceal, and it then fills the whole room.
    return run("plc decode", {}, opus_frame_samples, false, output);
}

Result<size_t> OpusDecoder::run(std::string_view operation, std::span<const uint8_t> packet, size_t room, bool fec,
                                std::vector<int16_t>& output) {
    const size_t start = output.size();
    output.resize(start + room);
    // Each call moves the decoder's state on, so calls must follow the order of the stream:
    // `decode_fec` on a packet comes before `decode` on the same one.
    const int count = opus_decode(state_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                  output.data() + start, static_cast<int>(room), fec ? 1 : 0);
    output.resize(start + std::max(count, 0));
    if (count < 0) {
        return opus_failure(operation, "opus_decode", count);
    }
    return count;
}

} // namespace tarnvel::media
