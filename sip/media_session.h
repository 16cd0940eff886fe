#pragma once

#include "sip/rtp/socket.h"
#include "sip/sdp.h"

namespace tarnvel::sip {

/// The offers and answers of a call after its first (RFC 3264 section 8). It points the RTP socket at wherever the
/// peer last asked for. The codec stays the one that the call began with.
class MediaSession {
public:
    /// `local_sdp` is what we sent in the first exchange, with version 0.
    MediaSession(asio::ip::address local_ip, std::shared_ptr<RtpSocket> socket, std::string local_sdp,
                 RemoteSdp remote);

    /// As it was when the call began, but for the numbers that the peer's later offers gave its codec and its
    /// telephone events.
    const RemoteSdp& remote() const { return remote_; }
    const std::shared_ptr<RtpSocket>& socket() const { return socket_; }
    bool on_hold() const { return on_hold_; }

    /// The session as it is now.
    std::string refresh_offer() { return describe(direction_); }

    /// Always has a new version. The hold is ours only once it is accepted.
    std::string hold_offer(bool on);
    void hold_accepted(bool on);

    /// Follows the peer's answer to an offer of ours, and the number that it gives the call's codec. One that cannot
    /// be read, is not plain RTP, is where our socket cannot send or lacks the call's codec changes nothing.
    void take_answer(std::string_view sdp);

    /// Follows the peer's offer and answers it, keeping our own hold; an empty one gets an offer of ours. A stream at
    /// port 0 is answered at port 0, and gets no RTP until an offer names a port again. Fails, and changes nothing,
    /// when it cannot be read, is not plain RTP, is where our socket cannot send, or lacks the call's codec, under
    /// whatever number, and on a call that has no codec.
    Result<std::string> answer(std::string_view offer);

private:
    std::string describe(MediaDirection direction);
    void send_to(const RemoteSdp& peer) const;
    /// Takes the numbers that the peer now gives the call's codec and its telephone events; false when it lacks it.
    bool follow_numbers(const RemoteSdp& peer);

    asio::ip::address local_ip_;
    std::shared_ptr<RtpSocket> socket_;
    RemoteSdp remote_;
    MediaDirection direction_;
    bool on_hold_ = false;
    /// The peer's last offer set our stream to port 0.
    bool refused_ = false;
    /// Of the peer's last offer, or of our first.
    StreamLayout layout_;
    /// The version rises whenever our description differs from this.
    std::string last_sdp_;
    uint32_t version_ = 0;
};

} // namespace tarnvel::sip
