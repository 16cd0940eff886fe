#include "sip/rtp/sender.h"

#include "base/log.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::rtp"};

constexpr uint64_t packets_per_progress_line = 100;

} // namespace

RtpSender::RtpSender(std::shared_ptr<RtpSocket> socket, const NegotiatedCodec& codec)
    : socket_(std::move(socket)),
      payload_type_(codec.payload_type),
      samples_per_packet_(codec.clock_rate() / packets_per_second) {}

void RtpSender::send(std::span<const uint8_t> payload) {
    if (const RtpDestination to = socket_->destination(); to.address && to.wants_audio) {
        transmit(payload, *to.address, to.audio_payload_type.value_or(payload_type_));
    }
    socket_->source().advance(samples_per_packet_);
}

void RtpSender::transmit(std::span<const uint8_t> payload, const SocketAddress& to, uint8_t payload_type) {
    const RtpHeader header{.payload_type = payload_type, .timestamp = socket_->source().timestamp()};
    if (const auto sent = socket_->send_packet(header, payload, to); !sent) {
        if (!std::exchange(failure_logged_, true)) {
            logger.warn(fmt::format("RTP send error: {}", sent.error()));
        }
        return;
    }
    if (++packets_sent_ % packets_per_progress_line == 0) {
        logger.debug(fmt::format("sent {} RTP packets", packets_sent_));
    }
}

Task<> rtp_sender_task(RtpSender sender, RtpPayloadQueue payloads, StopToken stop) {
    logger.info(fmt::format("RTP sender started {} → {} (PT={}, SSRC=0x{:08X})",
                            to_string(sender.socket_->local_address()), sender.socket_->destination().to_string(),
                            sender.payload_type_, sender.socket_->source().ssrc()));
    while (const auto payload = co_await payloads.pop(stop)) {
        sender.send(*payload);
    }
    payloads.close();
    logger.info(fmt::format("RTP sender stopped. Total packets: {}", sender.packets_sent_));
}

} // namespace tarnvel::sip
