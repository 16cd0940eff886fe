#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/// RTP packets (RFC 3550 section 5.1).
namespace tarnvel::sip {

inline constexpr size_t rtp_header_size = 12;

struct RtpHeader {
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

struct RtpPacket {
    RtpHeader header;
    /// Within the datagram, without CSRC list, header extension and padding. It may be empty.
    std::span<const uint8_t> payload;
};

/// Nothing when the datagram is short, is not of version 2, or names lengths that it does not have.
std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> datagram);

/// Replaces what `datagram` holds, and keeps its room.
void write_rtp(const RtpHeader& header, std::span<const uint8_t> payload, std::vector<uint8_t>& datagram);

} // namespace tarnvel::sip
