#include "sip/rtp/packet.h"

#include <boost/endian/conversion.hpp>

namespace tarnvel::sip {
namespace {

namespace endian = boost::endian;

constexpr uint8_t version_mask = 0xC0;
constexpr uint8_t version_2 = 0x80;
constexpr uint8_t padding_bit = 0x20;
constexpr uint8_t extension_bit = 0x10;
constexpr uint8_t csrc_count_mask = 0x0F;
constexpr uint8_t marker_bit = 0x80;
constexpr uint8_t payload_type_mask = 0x7F;
constexpr size_t word_size = 4;

std::optional<std::span<const uint8_t>> payload_of(std::span<const uint8_t> datagram) {
    size_t start = rtp_header_size + word_size * (datagram[0] & csrc_count_mask);
    if (datagram[0] & extension_bit) {
        if (datagram.size() < start + word_size) {
            return std::nullopt;
        }
        start += word_size * (1 + endian::load_big_u16(&datagram[start + 2]));
    }
    // The last byte counts the padding, itself included.
    const bool padded = datagram[0] & padding_bit;
    const size_t padding = padded ? datagram.back() : 0;
    if ((padded && padding == 0) || datagram.size() < start + padding) {
        return std::nullopt;
    }
    return datagram.subspan(start, datagram.size() - start - padding);
}

} // namespace

std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> datagram) {
    if (datagram.size() < rtp_header_size || (datagram[0] & version_mask) != version_2) {
        return std::nullopt;
    }
    const auto payload = payload_of(datagram);
    if (!payload) {
        return std::nullopt;
    }
    return RtpPacket{{.marker = (datagram[1] & marker_bit) != 0,
                      .payload_type = static_cast<uint8_t>(datagram[1] & payload_type_mask),
                      .sequence = endian::load_big_u16(&datagram[2]),
                      .timestamp = endian::load_big_u32(&datagram[4]),
                      .ssrc = endian::load_big_u32(&datagram[8])},
                     *payload};
}

void write_rtp(const RtpHeader& header, std::span<const uint8_t> payload, std::vector<uint8_t>& datagram) {
    datagram.resize(rtp_header_size);
    datagram[0] = version_2;
    datagram[1] = (header.marker ? marker_bit : 0) | (header.payload_type & payload_type_mask);
    endian::store_big_u16(&datagram[2], header.sequence);
    endian::store_big_u32(&datagram[4], header.timestamp);
    endian::store_big_u32(&datagram[8], header.ssrc);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
}

} // namespace tarnvel::sip
