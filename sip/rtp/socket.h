#pragma once

#include "base/async/stop.h"
#include "base/error.h"
#include "sip/rtp/source.h"
#include "sip/socket_address.h"

#include <span>

namespace tarnvel::sip {

/// Where a call's RTP goes, as the peer last described it.
struct RtpDestination {
    /// "address:port", or "nowhere".
    std::string to_string() const;

    /// Nothing while the peer names no address that can be sent to.
    std::optional<SocketAddress> address;
    /// False while the peer has put us on hold.
    bool wants_audio = true;
    /// False while the peer says that it sends nothing (`inactive` or `recvonly`, RFC 3264 section 6.1).
    bool sends_audio = true;
    /// The number of the call's codec, where a later offer has given it another; our audio goes with it, and the
    /// peer's comes with it.
    std::optional<uint8_t> audio_payload_type;
    /// Likewise the number of its telephone events, by which the peer's keys come.
    std::optional<uint8_t> key_payload_type;
    /// Counts the peer's descriptions, one for each `set_destination`: each, whatever it names, may come from a peer
    /// that now sends from elsewhere, or from another peer.
    uint64_t description = 0;
};

/// One datagram that a socket took.
struct ReceivedDatagram {
    size_t size = 0;
    SocketAddress source;
};

/// A call's RTP socket. `receive` belongs to the executor it was bound for, the call's media strand; everything
/// else may be called from any thread. It is never connected, so no ICMP error can end its loops.
class RtpSocket {
public:
    /// On a free port of every local IPv4 address.
    static Result<std::shared_ptr<RtpSocket>> bind(const Executor& executor);

    explicit RtpSocket(asio::ip::udp::socket socket);

    const Executor& executor() const { return executor_; }
    const SocketAddress& local_address() const { return local_address_; }

    RtpDestination destination() const;
    /// Its `description` is counted here.
    void set_destination(const RtpDestination& destination);

    /// Never waits: a full socket buffer is an error.
    Result<> send(std::span<const uint8_t> datagram, const SocketAddress& to) const;

    /// The same for the next packet of `source`.
    Result<> send_packet(const RtpHeader& header, std::span<const uint8_t> payload, const SocketAddress& to) {
        return source_.send(header, payload, [&](std::span<const uint8_t> datagram) { return send(datagram, to); });
    }
    RtpSource& source() { return source_; }

    /// The next datagram, from anyone; nothing once the stop is requested. One reader at a time.
    Task<Result<std::optional<ReceivedDatagram>>> receive(std::span<uint8_t> buffer, StopToken stop);
    /// Drops the datagrams that have come and not been read, without waiting. Not while `receive` waits.
    void discard_received() const;

private:
    asio::ip::udp::socket socket_;
    const Executor executor_;
    const int descriptor_;
    const SocketAddress local_address_;
    RtpSource source_;
    mutable std::mutex mutex_;
    RtpDestination destination_;
};

} // namespace tarnvel::sip
