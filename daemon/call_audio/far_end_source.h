#pragma once

#include "base/async/clock.h"
#include "sip/rtp/packet.h"
#include "sip/socket_address.h"

namespace tarnvel::daemon {

/// What becomes of a packet, by where it came from.
enum class SourceVerdict {
    /// From the far end: taken.
    FarEnd,
    /// The first from the source that is taken in place of the described one: taken.
    Latched,
    /// The first from the described address after another source was taken: taken.
    Returned,
    /// Dropped while the far end is not yet known.
    Waiting,
    /// Dropped, as from anyone else than the far end.
    Stranger,
};

/// Tells the far end's RTP from a stranger's. The far end sends from the address and port that its description
/// names, which is taken whenever it sends. While that address is silent, a phone behind a NAT may send from
/// another (symmetric RTP, RFC 4961): that source is taken once it has sent one unbroken stream for a second, and
/// holds for as long as it goes on sending. Anyone can send to our port, so a source that sends now and then
/// neither starts such a stream nor breaks another's. A description that names another address starts over.
class FarEndSource {
public:
    static constexpr Duration latch_delay = 1s;
    /// Longer than any packet lasts, and shorter than the pause between one stranger's probes.
    static constexpr Duration longest_pause = 250ms;
    /// Lost packets that a stream may skip and still count as unbroken.
    static constexpr int most_lost = 16;

    /// `described` is where the far end last asked us to send, if it named anywhere.
    SourceVerdict judge(const sip::SocketAddress& source, const sip::RtpHeader& header,
                        const std::optional<sip::SocketAddress>& described, Instant now);

    /// Once known.
    const std::optional<sip::SocketAddress>& far_end() const { return far_end_; }
    const std::optional<sip::SocketAddress>& described() const { return described_; }

private:
    /// The stream that one other source has sent since the far end last did.
    struct Run {
        sip::SocketAddress source;
        uint32_t ssrc;
        uint16_t expected;
        Instant since;
        Instant last;
    };

    SourceVerdict take(const sip::SocketAddress& source, SourceVerdict verdict);
    /// Whether the packet, from another source than the far end, completes its stream.
    bool outlasts(const sip::SocketAddress& source, const sip::RtpHeader& header, Instant now);

    std::optional<sip::SocketAddress> described_;
    std::optional<sip::SocketAddress> far_end_;
    std::optional<Run> run_;
};

} // namespace tarnvel::daemon
