#include "sip/rtp/dtmf.h"

#include "base/async/wait.h"
#include "base/log.h"

#include <boost/endian/conversion.hpp>

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::rtp::dtmf"};

constexpr size_t event_size = 4;
constexpr uint8_t end_bit = 0x80;
/// In dB below one milliwatt.
constexpr uint8_t volume = 10;

constexpr auto packet_spacing = 1000ms / packets_per_second;
constexpr uint64_t steps_per_key = dtmf_key_length / packet_spacing;
/// The first and the last report of a key are repeated, because either may be lost.
constexpr int edge_copies = 3;

uint16_t duration_after(uint64_t steps, uint32_t clock_rate) {
    return static_cast<uint16_t>(std::min<uint64_t>(steps * (clock_rate / packets_per_second), UINT16_MAX));
}

} // namespace

std::optional<uint16_t> telephone_event_duration(std::span<const uint8_t> payload) {
    if (payload.size() < event_size) {
        return std::nullopt;
    }
    return boost::endian::load_big_u16(&payload[2]);
}

std::optional<TelephoneEvent> TelephoneEventDetector::detect_telephone_event(const RtpPacket& packet) {
    const auto& [header, payload] = packet;
    if (header.payload_type != payload_type_ || payload.size() < event_size) {
        return std::nullopt;
    }
    const auto digit = DtmfDigit::from_code(payload[0]);
    if (!digit) {
        return std::nullopt;
    }
    if (!last_ || header.ssrc != last_->ssrc || static_cast<int32_t>(header.timestamp - last_->timestamp) > 0) {
        last_ = Press{header.ssrc, header.timestamp, *digit};
        return TelephoneEvent{TelephoneEvent::Kind::Begin, *digit};
    }
    if (header.timestamp == last_->timestamp && *digit == last_->digit && (payload[1] & end_bit) && !last_->ended) {
        last_->ended = true;
        return TelephoneEvent{TelephoneEvent::Kind::End, *digit, *telephone_event_duration(payload)};
    }
    return std::nullopt;
}

Task<Result<>> TelephoneEventSender::send_dtmf_burst(DtmfDigit digit, TelephoneEventFormat format) {
    const auto guard = co_await turn_.lock();
    const RtpDestination to = socket_->destination();
    if (!to.address) {
        co_return fail("the far end has no media address");
    }
    logger.debug(fmt::format("DTMF burst '{}' → {} (PT={}, clock={}Hz, SSRC=0x{:08X}, hold={}ms)", digit.key(),
                             to.to_string(), format.payload_type, format.clock_rate, socket_->source().ssrc(),
                             dtmf_key_length.count()));
    RtpHeader header{.marker = true, .payload_type = format.payload_type, .timestamp = socket_->source().timestamp()};
    // The audio's clock may stand still, and a key may break off. The next one must begin later all the same, or the
    // peer would take it for more of the last.
    if (last_end_ && static_cast<int32_t>(header.timestamp - *last_end_) < 0) {
        header.timestamp = *last_end_;
    }
    last_end_ = header.timestamp + duration_after(steps_per_key, format.clock_rate);

    const auto report = [&](uint64_t steps, uint8_t flags, int copies) -> Result<> {
        std::array<uint8_t, event_size> event{digit.code(), static_cast<uint8_t>(flags | volume)};
        boost::endian::store_big_u16(&event[2], duration_after(steps, format.clock_rate));
        for (int i = 0; i < copies; ++i) {
            TRY(socket_->send_packet(header, event, *to.address));
            header.marker = false;
        }
        return {};
    };
    CO_TRY(report(1, 0, edge_copies));
    for (uint64_t step = 2; step <= steps_per_key; ++step) {
        co_await wait_any(Duration(packet_spacing));
        CO_TRY(report(step, 0, 1));
    }
    co_return report(steps_per_key, end_bit, edge_copies);
}

} // namespace tarnvel::sip
