#pragma once

#include "base/async/clock.h"
#include "sip/rtp/packet.h"
#include "sip/rtp/socket.h"

namespace tarnvel::daemon {

/// What becomes of a packet, by where it came from.
enum class SourceVerdict {
    /// From the far end: taken.
    FarEnd,
    /// The first from the source that is learnt in place of the described one: taken.
    Latched,
    /// The first from the described address after another source was learnt: taken.
    Returned,
    /// Dropped while the far end is not yet known.
    Waiting,
    /// Dropped, as from anyone else than the far end.
    Stranger,
    /// Dropped, from anyone, while the far end's description says that it sends nothing.
    Unwanted,
};

/// Tells the far end's RTP from a stranger's. The source is learnt once for each address that the far end's
/// descriptions name, and then holds until one names another (latching, RFC 7362 section 4): the described address
/// and port as soon as it sends; else, while it has not sent, a phone behind a NAT may send from another (symmetric
/// RTP, RFC 4961), which is learnt once it has sent one unbroken stream for a second. Anyone can send to our port, so
/// a source that sends now and then neither starts such a stream nor breaks another's, and once the far end is known
/// nobody else is taken, however long it pauses. Only the described address, when it starts late, takes the call
/// back from the source that was learnt in its place.
class FarEndSource {
public:
    static constexpr Duration latch_delay = 1s;
    /// Longer than any packet lasts, and shorter than the pause between one stranger's probes.
    static constexpr Duration longest_pause = 250ms;
    /// Lost packets that a stream may skip and still count as unbroken.
    static constexpr int most_lost = 16;

    /// `described` is where the far end last asked us to send, and whether it sends itself.
    SourceVerdict judge(const sip::SocketAddress& source, const sip::RtpHeader& header,
                        const sip::RtpDestination& described, Instant now);

    /// Once known.
    const std::optional<sip::SocketAddress>& far_end() const { return far_end_; }
    const std::optional<sip::SocketAddress>& described() const { return described_; }

private:
    /// The stream that one other source has sent while the far end is not known.
    struct Run {
        sip::SocketAddress source;
        uint32_t ssrc;
        uint16_t expected;
        Instant since;
        Instant last;
    };

    /// Whether the packet, from another source than the described one, completes its stream.
    bool outlasts(const sip::SocketAddress& source, const sip::RtpHeader& header, Instant now);

    std::optional<sip::SocketAddress> described_;
    std::optional<sip::SocketAddress> far_end_;
    std::optional<Run> run_;
};

} // namespace tarnvel::daemon
