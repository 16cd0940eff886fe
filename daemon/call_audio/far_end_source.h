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

/// Tells the far end's RTP from a stranger's. The far end is learnt again at each description that it sends, the
/// described address first, and then holds until the next (latching, RFC 7362 section 4): the described address and
/// port as soon as it sends; else, while it has not sent, a phone behind a NAT may send from another (symmetric RTP,
/// RFC 4961), which is learnt once it has sent one unbroken stream for a second. A description that names the same
/// address also takes back at once the source that was learnt for it before, unless another has been learnt since.
/// Anyone can send to our port, so a source that sends now and then neither starts such a stream nor breaks
/// another's, and between descriptions nobody else is taken, however long the far end pauses. Only the described
/// address, when it starts late, takes the call back from the source that was learnt in its place. Once a description
/// names another address, the addresses of the far end before it are never learnt: they go on sending for a while
/// after a move, and would otherwise be taken in place of the new far end behind a NAT.
class FarEndSource {
public:
    static constexpr Duration latch_delay = 1s;
    /// Longer than any packet lasts, and shorter than the pause between one stranger's probes.
    static constexpr Duration longest_pause = 250ms;
    /// Lost packets that a stream may skip and still count as unbroken.
    static constexpr int most_lost = 16;
    /// The far end's addresses before the latest moves that are kept from being learnt.
    static constexpr size_t earlier_kept = 8;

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

    /// Opens learning.
    void follow(const sip::RtpDestination& described);
    /// Whether the packet, from another source than the described one, completes its stream.
    bool outlasts(const sip::SocketAddress& source, const sip::RtpHeader& header, Instant now);
    bool was_earlier(const sip::SocketAddress& source) const;

    uint64_t description_ = 0;
    std::optional<sip::SocketAddress> described_;
    std::optional<sip::SocketAddress> far_end_;
    /// What was learnt for the same address before this description.
    std::optional<sip::SocketAddress> learnt_before_;
    std::vector<sip::SocketAddress> earlier_;
    std::optional<Run> run_;
};

} // namespace tarnvel::daemon
