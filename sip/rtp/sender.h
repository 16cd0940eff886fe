#pragma once

#include "base/async/queue.h"
#include "sip/codec.h"
#include "sip/rtp/packet.h"
#include "sip/rtp/socket.h"

namespace tarnvel::sip {

/// Encoded frames of 20 ms, on their way to the sender.
using RtpPayloadQueue = Queue<std::vector<uint8_t>>;
inline constexpr size_t rtp_payload_queue_capacity = 3;

/// The audio stream that a call sends, to wherever its socket's destination points at the time.
class RtpSender {
public:
    RtpSender(std::shared_ptr<RtpSocket> socket, const NegotiatedCodec& codec);

    /// Sends one frame at once. A frame that the peer does not want or the socket refuses is dropped, and only its
    /// time passes.
    void send(std::span<const uint8_t> payload);

private:
    friend Task<> rtp_sender_task(RtpSender sender, RtpPayloadQueue payloads, StopToken stop);

    void transmit(std::span<const uint8_t> payload, const SocketAddress& to, uint8_t payload_type);

    std::shared_ptr<RtpSocket> socket_;
    uint8_t payload_type_;
    uint32_t samples_per_packet_;
    uint64_t packets_sent_ = 0;
    bool failure_logged_ = false;
};

/// Sends each payload as it arrives, until the queue is drained or the stop requested; then closes the queue.
Task<> rtp_sender_task(RtpSender sender, RtpPayloadQueue payloads, StopToken stop);

} // namespace tarnvel::sip
