#pragma once

#include "base/async/clock.h"
#include "sip/socket_address.h"

namespace tarnvel::daemon {

/// What becomes of a packet, by where it came from.
enum class SourceVerdict {
    /// From the far end: taken.
    FarEnd,
    /// The first from the source that is taken in place of the described one: taken.
    Latched,
    /// Dropped while the far end is not yet known.
    Waiting,
    /// Dropped, as from anyone else than the far end.
    Stranger,
};

/// Tells the far end's RTP from a stranger's. The far end sends from the address and port that its description
/// names; or, when nothing came from there while one other source alone has sent for a second, from that one, as a
/// phone behind a NAT does (symmetric RTP, RFC 4961). Once chosen the source holds, until a description names
/// another address and the choice starts over.
class FarEndSource {
public:
    static constexpr Duration latch_delay = 1s;

    /// `described` is where the far end last asked us to send, if it named anywhere.
    SourceVerdict judge(const sip::SocketAddress& source, const std::optional<sip::SocketAddress>& described,
                        Instant now);

    /// Once known.
    const std::optional<sip::SocketAddress>& far_end() const { return far_end_; }
    const std::optional<sip::SocketAddress>& described() const { return described_; }

private:
    std::optional<sip::SocketAddress> described_;
    std::optional<sip::SocketAddress> far_end_;
    /// The one other source since `candidate_since_`.
    std::optional<sip::SocketAddress> candidate_;
    Instant candidate_since_;
};

} // namespace tarnvel::daemon
