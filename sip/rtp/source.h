#pragma once

#include "base/crypto.h"
#include "sip/rtp/packet.h"

#include <atomic>
#include <mutex>

namespace tarnvel::sip {

/// The numbering of all that a call sends. Its audio and its keys are one source (RFC 4733 section 2.1): a phone's
/// jitter buffer starts afresh at each change of SSRC, and would drop the keys. Any thread may use it.
class RtpSource {
public:
    uint32_t ssrc() const { return ssrc_; }

    /// Of the next audio packet.
    uint32_t timestamp() const { return timestamp_; }
    void advance(uint32_t ticks) { timestamp_ += ticks; }

    /// Gives the header this source's SSRC and next sequence number, and hands the datagram to `transmit`. Packets
    /// leave in the order of their numbers, and one that could not be sent uses up none.
    auto send(RtpHeader header, std::span<const uint8_t> payload, auto transmit) {
        const std::scoped_lock lock(mutex_);
        header.ssrc = ssrc_;
        header.sequence = sequence_;
        write_rtp(header, payload, datagram_);
        auto sent = transmit(std::span<const uint8_t>(datagram_));
        if (sent) {
            ++sequence_;
        }
        return sent;
    }

private:
    const uint32_t ssrc_ = random_integer<uint32_t>();
    std::atomic<uint32_t> timestamp_ = random_integer<uint32_t>();
    std::mutex mutex_;
    uint16_t sequence_ = random_integer<uint16_t>();
    std::vector<uint8_t> datagram_;
};

} // namespace tarnvel::sip
