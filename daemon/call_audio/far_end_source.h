#pragma once

#include "base/async/clock.h"
#include "daemon/call_audio/sequence_tracker.h"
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
    /// The first of the far end's stream from another source, once the one it came from has gone quiet: taken.
    Followed,
    /// Dropped while the far end is not yet known.
    Waiting,
    /// Dropped, as from anyone else than the far end.
    Stranger,
    /// Dropped, from anyone, while the far end's description says that it sends nothing.
    Unwanted,
};

/// Tells the far end's RTP from a stranger's. The far end is the stream that it sends: its SSRC, its sequence
/// numbers and its timestamps, followed from wherever they come once the source that it came from has gone quiet,
/// as a NAT that maps the far end anew moves it mid-call with no description. Anyone can send to our port, so a
/// new stream is learnt only at the call's first description and at one that names another address (latching,
/// RFC 7362 section 4): the described address and port as soon as it sends; else, while it has not sent, a phone
/// behind a NAT may send from another (symmetric RTP, RFC 4961), which is learnt once it has sent one unbroken
/// stream for a second. A description that names the same address (a session refresh, a hold, a resume) learns
/// nothing: however long the far end pauses across it, nobody else is taken. A source that sends now and then
/// neither starts such a stream nor breaks another's. Only the described address, when it starts late, takes the
/// call back from the source that was learnt in its place. Once a description names another address, the addresses
/// of the far end before it are never learnt: they go on sending for a while after a move, and would otherwise be
/// taken in place of the new far end behind a NAT.
class FarEndSource {
public:
    static constexpr Duration latch_delay = 1s;
    /// Longer than any packet lasts, and shorter than the pause between one stranger's probes. A source that has
    /// sent nothing for as long has gone quiet.
    static constexpr Duration longest_pause = 250ms;
    /// Lost packets that a stream may skip and still count as unbroken.
    static constexpr int most_lost = 16;
    /// How far the far end's stream may have gone on while its old source went quiet: 10 ms packets and losses.
    static constexpr int most_ahead = 64;
    /// How far a stream's timestamps may stray from the time between its packets: jitter, and besides a clock
    /// that runs a hundredth fast or slow.
    static constexpr Duration steadiness = 200ms;
    /// The far end's addresses before the latest moves that are kept from being learnt.
    static constexpr size_t earlier_kept = 8;

    /// `clock_rate` is that of the far end's timestamps.
    explicit FarEndSource(uint32_t clock_rate) : clock_rate_(clock_rate) {}

    /// `described` is where the far end last asked us to send, whether it sends itself, and the number of its keys.
    SourceVerdict judge(const sip::SocketAddress& source, const sip::RtpPacket& packet,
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

    /// The far end's stream as last heard.
    struct Stream {
        uint32_t ssrc;
        SequenceOrder order;
        /// The latest time of the stream that it reached, and when.
        uint32_t reached;
        Instant reached_at;
        Instant last;
    };

    /// Opens learning, where the description names another address.
    void follow(const sip::RtpDestination& described);
    /// Whether the packet, from another source than the described one, completes its stream.
    bool outlasts(const sip::SocketAddress& source, const sip::RtpHeader& header, Instant now);
    /// Whether the packet, which reaches the stream's time `reached`, goes on with the far end's stream, whose
    /// source has gone quiet.
    bool continues(const sip::RtpHeader& header, uint32_t reached, Instant now) const;
    SourceVerdict take(const sip::SocketAddress& source, const sip::RtpHeader& header, uint32_t reached, Instant now,
                       SourceVerdict verdict);
    bool was_earlier(const sip::SocketAddress& source) const;

    uint32_t clock_rate_;
    uint64_t description_ = 0;
    std::optional<sip::SocketAddress> described_;
    std::optional<sip::SocketAddress> far_end_;
    std::optional<Stream> stream_;
    std::vector<sip::SocketAddress> earlier_;
    std::optional<Run> run_;
};

} // namespace tarnvel::daemon
