#pragma once

#include "daemon/events/words.h"
#include "media-core/g711.h"
#include "media-core/opus.h"
#include "sip/sdp.h"

namespace tarnvel::daemon {

/// The rate of the call's samples: what it records and what its tap gets.
uint32_t codec_rate(const std::optional<sip::NegotiatedCodec>& codec);
CodecKind codec_kind(const sip::NegotiatedCodec& codec);
/// The description's codec. Fails when it has none in common with us.
Result<sip::NegotiatedCodec> common_codec(const sip::RemoteSdp& media);

class CallEncoder {
public:
    explicit CallEncoder(std::variant<media::G711Law, media::OpusEncoder> coder) : coder_(std::move(coder)) {}

    /// The payload for one 20 ms frame.
    Result<std::vector<uint8_t>> encode(std::span<const int16_t> frame);

private:
    std::variant<media::G711Law, media::OpusEncoder> coder_;
};

/// Both operations append to `samples`.
class CallDecoder {
public:
    explicit CallDecoder(std::variant<media::G711Law, media::OpusDecoder> coder) : coder_(std::move(coder)) {}

    /// Makes up for the packets that were lost just before this payload, as far as the codec can. Gives the number
    /// of frames it made.
    size_t recover(size_t lost, std::span<const uint8_t> payload, std::vector<int16_t>& samples);
    Result<> decode(std::span<const uint8_t> payload, std::vector<int16_t>& samples);

private:
    std::variant<media::G711Law, media::OpusDecoder> coder_;
};

/// The numbers under which the far end's audio arrives. They differ where its answer renumbered our codec: it should
/// then send with ours, but many send with their own.
struct PayloadTypes {
    bool contains(uint8_t type) const { return type == negotiated || type == offered; }

    uint8_t negotiated;
    uint8_t offered;
};

/// The codec of one call: a half for each direction.
struct CallCodec {
    /// Fails when the description has no codec in common with us.
    static Result<CallCodec> create(const sip::RemoteSdp& media);

    sip::NegotiatedCodec negotiated;
    PayloadTypes received;
    CallEncoder encoder;
    CallDecoder decoder;
};

} // namespace tarnvel::daemon
