#include "sip/media_session.h"

#include "sip/message/syntax.h"

namespace tarnvel::sip {
namespace {

MediaDirection wanted_direction(bool on_hold) {
    return on_hold ? MediaDirection::SendOnly : MediaDirection::SendRecv;
}

} // namespace

MediaSession::MediaSession(asio::ip::address local_ip, std::shared_ptr<RtpSocket> socket, std::string local_sdp,
                           RemoteSdp remote)
    : local_ip_(std::move(local_ip)),
      socket_(std::move(socket)),
      remote_(std::move(remote)),
      direction_(answer_direction(remote_.direction, MediaDirection::SendRecv)),
      layout_(remote_.layout),
      last_sdp_(std::move(local_sdp)) {
    send_to(remote_);
}

std::string MediaSession::hold_offer(bool on) {
    last_sdp_.clear();
    return describe(wanted_direction(on));
}

void MediaSession::hold_accepted(bool on) {
    on_hold_ = on;
    direction_ = wanted_direction(on);
}

void MediaSession::take_answer(std::string_view sdp) {
    if (const auto peer = parse_sdp(sdp);
        peer && peer->is_plain_rtp() && peer->is_reachable() && (!remote_.codec || follow_numbers(*peer))) {
        send_to(*peer);
    }
}

// The codec is the same under another number (RFC 3264 section 8.3.2), and goes with that from now on.
bool MediaSession::follow_numbers(const RemoteSdp& peer) {
    const auto same = std::ranges::find(peer.codecs, remote_.codec->kind, &NegotiatedCodec::kind);
    if (same == peer.codecs.end()) {
        return false;
    }
    remote_.codec = *same;
    remote_.telephone_events = peer.telephone_events;
    return true;
}

Result<std::string> MediaSession::answer(std::string_view offer) {
    if (trim_blanks(offer).empty()) {
        // What we want, not what the peer's hold left us with: it may be asking in order to resume (RFC 6337 5.3).
        direction_ = wanted_direction(on_hold_);
        return describe(direction_);
    }
    TRY_ASSIGN(const RemoteSdp peer, parse_sdp(offer));
    if (!peer.is_plain_rtp()) {
        return fail("the offer's audio is {}, and we speak only RTP/AVP", excerpt(peer.profile));
    }
    // Its answer would list formats that the offer never had.
    if (!remote_.codec) {
        return fail("the call has no codec to answer with");
    }
    // A stream at port 0 is refused, whatever it lists, and answered at port 0 (RFC 3264 section 6).
    const bool refused = peer.audio_port == 0;
    if (!refused && !peer.is_reachable()) {
        return fail("the offer's audio is at {}, which our IPv4 media cannot reach",
                    peer.connection_address.to_string());
    }
    if (!refused && !follow_numbers(peer)) {
        return fail("the offer lacks the call's codec {}", remote_.codec->diagnostic());
    }
    refused_ = refused;
    layout_ = peer.layout;
    send_to(peer);
    direction_ = answer_direction(peer.direction, wanted_direction(on_hold_));
    return describe(direction_);
}

std::string MediaSession::describe(MediaDirection direction) {
    const auto build = [&] {
        const uint16_t port = refused_ ? 0 : socket_->local_address().port();
        return build_sdp(local_ip_, port, answer_media_for(remote_), direction, version_, layout_);
    };
    if (build() != last_sdp_) {
        ++version_;
        last_sdp_ = build();
    }
    return last_sdp_;
}

void MediaSession::send_to(const RemoteSdp& peer) const {
    const auto events = telephone_event_pt_for(remote_);
    RtpDestination destination{.wants_audio = receives(peer.direction),
                               .sends_audio = sends(peer.direction),
                               .audio_payload_type =
                                   remote_.codec ? std::optional(remote_.codec->payload_type) : std::nullopt,
                               .key_payload_type = events ? std::optional(events->payload_type) : std::nullopt};
    // 0.0.0.0 is the old way to say "on hold" (RFC 3264 section 8.4), and port 0 refuses the stream.
    if (!peer.connection_address.is_unspecified() && peer.audio_port != 0) {
        destination.address.emplace(peer.connection_address, peer.audio_port);
    }
    socket_->set_destination(destination);
}

} // namespace tarnvel::sip
