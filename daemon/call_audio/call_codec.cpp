/*
 * Turns a session description into the matching encoder and decoder of a call. The variant chosen
 * in create steers the later calls: G.711 needs just its law and reports no errors here, while
 * Opus keeps a coder object for each direction and passes its errors on.
 */
#include "daemon/call_audio/call_codec.h"

namespace tarnvel::daemon {
namespace {

using Kind = sip::NegotiatedCodec::Kind;

/// Beyond 100 ms, made-up sound is worse than none.
constexpr size_t most_concealed_frames = 5;

} // namespace

uint32_t codec_rate(const std::optional<sip::NegotiatedCodec>& codec) {
    return codec && codec->kind == Kind::Opus ? media::opus_sample_rate : media::g711_sample_rate;
}

CodecKind codec_kind(const sip::NegotiatedCodec& codec) {
    if (codec.kind == Kind::Opus) {
        return CodecKind::Opus;
    }
    // What is neither Opus nor PCMA counts as PCMU.
    return codec.kind == Kind::Pcma ? CodecKind::Pcma : CodecKind::Pcmu;
}

Result<sip::NegotiatedCodec> common_codec(const sip::RemoteSdp& media) {
    if (!media.codec) {
        return fail("no supported codec negotiated (first RTP payload type {}; we speak Opus, PCMU and PCMA)",
                    media.first_payload_type);
    }
    return *media.codec;
}

Result<std::vector<uint8_t>> CallEncoder::encode(std::span<const int16_t> frame) {
    std::vector<uint8_t> payload;
    if (auto* opus = std::get_if<media::OpusEncoder>(&coder_)) {
        TRY(opus->encode_frame(frame, payload));
    } else {
        media::g711_encode(std::get<media::G711Law>(coder_), frame, payload);
    }
    return payload;
}

// Has to run before decode on the same payload, so that the made-up frames come first in the
// samples. With G.711 it makes nothing and gives 0.
size_t CallDecoder::recover(size_t lost, std::span<const uint8_t> payload, std::vector<int16_t>& samples) {
    auto* opus = std::get_if<media::OpusDecoder>(&coder_);
    size_t made = 0;
    for (size_t frame = 0; opus != nullptr && frame < std::min(lost, most_concealed_frames); ++frame) {
        // An Opus packet can carry a spare copy of the frame just before it, which serves when
        // exactly one was lost. Longer gaps are extrapolated: 3 lost give up to 3 frames, 8 lost
        // give up to 5.
        if ((lost == 1 ? opus->decode_fec(payload, samples) : opus->decode_plc(samples)).value_or(0) > 0) {
            ++made;
        }
    }
    return made;
}

Result<> CallDecoder::decode(std::span<const uint8_t> payload, std::vector<int16_t>& samples) {
    if (auto* opus = std::get_if<media::OpusDecoder>(&coder_)) {
        TRY(opus->decode(payload, samples));
    } else {
        media::g711_decode(std::get<media::G711Law>(coder_), payload, samples);
    }
    return {};
}

Result<CallCodec> CallCodec::create(const sip::RemoteSdp& media) {
    TRY_ASSIGN(const sip::NegotiatedCodec negotiated, common_codec(media));
    // An answer of 96 to our offer of 111 gives {96, 111}; without an offered number both are the
    // same.
    const PayloadTypes received{negotiated.payload_type, media.offered_payload_type.value_or(negotiated.payload_type)};
    if (negotiated.kind != Kind::Opus) {
        const auto law = negotiated.kind == Kind::Pcma ? media::G711Law::A : media::G711Law::Mu;
        return CallCodec{negotiated, received, CallEncoder(law), CallDecoder(law)};
    }
    TRY_ASSIGN(auto encoder, with_context(media::OpusEncoder::create(), "create Opus encoder"));
    TRY_ASSIGN(auto decoder, with_context(media::OpusDecoder::create(), "create Opus decoder"));
    return CallCodec{negotiated, received, CallEncoder(std::move(encoder)), CallDecoder(std::move(decoder))};
}

} // namespace tarnvel::daemon
