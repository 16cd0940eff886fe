#pragma once

#include "base/async/task.h"
#include "base/error.h"
#include "sip/codec.h"

#include <boost/asio/ip/address.hpp>

/// Session descriptions (RFC 4566) with one audio stream, offered and answered as RFC 3264 says.
namespace tarnvel::sip {

/// As seen by the side that writes it.
BOOST_DEFINE_ENUM_CLASS(MediaDirection, SendRecv, SendOnly, RecvOnly, Inactive)

constexpr bool sends(MediaDirection direction) {
    return direction == MediaDirection::SendRecv || direction == MediaDirection::SendOnly;
}
constexpr bool receives(MediaDirection direction) {
    return direction == MediaDirection::SendRecv || direction == MediaDirection::RecvOnly;
}

/// As much of what we want as the offer allows (RFC 3264 section 6.1).
MediaDirection answer_direction(MediaDirection offered, MediaDirection wanted);

struct AnswerMedia {
    NegotiatedCodec codec;
    std::optional<TelephoneEventFormat> telephone_event;
};

/// One m= line of a description, as an answer repeats it for a stream that it refuses (RFC 3264 section 6).
struct MediaLine {
    bool operator==(const MediaLine&) const = default;

    /// Such as "audio" or "video".
    std::string media;
    std::string profile;
    /// As the line lists them, joined by blanks.
    std::string formats;
};

/// The m= lines of a description, in its order, and which of them is our audio. Each of our answers and later offers
/// keeps them all in their places (RFC 3264 sections 6 and 8); the others at port 0.
struct StreamLayout {
    bool operator==(const StreamLayout&) const = default;

    /// Empty for a description of our audio alone.
    std::vector<MediaLine> lines;
    size_t ours = 0;
};

/// Without `answer` it offers every codec we speak.
std::string build_sdp(const asio::ip::address& local_ip, uint16_t rtp_port, const std::optional<AnswerMedia>& answer,
                      MediaDirection direction, uint32_t session_version, const StreamLayout& layout = {});

/// What a peer says of its audio stream. Lists are in the order of its m= line.
struct RemoteSdp {
    /// Whether the stream is RTP/AVP. We have no keys for SRTP (RFC 3711), so a peer that asks for it must not get
    /// our sound in the clear.
    bool is_plain_rtp() const;
    /// Whether our media socket, which is IPv4, can send to the stream. The unspecified address is a hold (RFC 3264
    /// section 8.4), and is sent nothing.
    bool is_reachable() const;

    asio::ip::address connection_address;
    uint16_t audio_port = 0;
    /// The transport of the m= line, such as "RTP/AVP" or "RTP/SAVP".
    std::string profile;
    /// Every one of the m= line.
    std::vector<uint8_t> payload_types;
    uint8_t first_payload_type = 0;
    /// The first of `codecs` as it is read; in a call, the one the call uses.
    std::optional<NegotiatedCodec> codec;
    /// Those that we speak too.
    std::vector<NegotiatedCodec> codecs;
    std::optional<uint8_t> opus_payload_type;
    std::vector<TelephoneEventFormat> telephone_events;
    MediaDirection direction = MediaDirection::SendRecv;
    /// Every stream of the description; the fields above are of the one at `layout.ours`.
    StreamLayout layout;
    /// Of an answer: the number that our offer gave `codec`. The peer sends with that one, whichever it asks us to
    /// send with (RFC 3264 section 6.1).
    std::optional<uint8_t> offered_payload_type;
};

/// Reads the session level and the first audio section that we can take (`can_answer`), else the first audio
/// section; a section's own c= line overrides the session's. Having no codec in common is no error.
Result<RemoteSdp> parse_sdp(std::string_view body);
/// The same for the answer to our offer of every codec. An answer with another transport than our offer's is refused
/// (RFC 3264 section 6): that peer would take our plain RTP for what it is not, SRTP most often.
Result<RemoteSdp> parse_sdp_answer(std::string_view body);

/// Plain RTP with a codec we speak, at a port that we can reach: one at port 0 is refused (RFC 3264 section 5.1).
bool can_answer(const RemoteSdp& offer);

/// The format with the codec's clock, else the first.
std::optional<TelephoneEventFormat> telephone_event_pt_for(const RemoteSdp& sdp);
/// The description's `codec` with its telephone events, if it has one.
std::optional<AnswerMedia> answer_media_for(const RemoteSdp& sdp);

} // namespace tarnvel::sip
