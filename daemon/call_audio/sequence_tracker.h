#pragma once

#include "sip/rtp/packet.h"

namespace tarnvel::daemon {

/// The highest sequence number of one stream, as RFC 3550 appendix A.1 validates it: a packet up to 3,000 ahead of
/// the highest goes on with the stream, one up to 100 behind is late or a copy, and one further either way is a
/// possible new start, taken only once the packet after it follows in sequence. One packet far ahead, a stranger's
/// or a corrupted one, changes nothing: it would otherwise make the stream's own packets late until its numbering
/// caught up, ten minutes for a jump of 30,000 at 50 packets a second.
class SequenceOrder {
public:
    explicit SequenceOrder(uint16_t first) : highest_(first) {}

    /// How far beyond the highest the number goes, which it becomes; 0 for a new start. Nothing when it is late, a
    /// copy, or a jump that is not yet confirmed.
    std::optional<uint16_t> advance(uint16_t sequence);
    uint16_t highest() const { return highest_; }

private:
    uint16_t highest_;
    /// The number that would confirm the packet before as the start of a new stream.
    std::optional<uint16_t> confirms_restart_;
};

/// Follows the sequence numbers of the stream that a call receives.
class SequenceTracker {
public:
    /// How many packets were lost just before this one; nothing when it is late, a duplicate, or a jump not yet
    /// confirmed (`SequenceOrder`). A stream starts afresh with a new SSRC.
    std::optional<size_t> accept(const sip::RtpHeader& header);
    /// A packet without audio, such as a telephone event, may take a number of the audio's stream (RFC 4733 section
    /// 2.5.1). That number is no loss.
    void pass_over(const sip::RtpHeader& header);

private:
    std::optional<uint32_t> ssrc_;
    std::optional<SequenceOrder> order_;
    /// Since the last audio packet. They do not move the order, so audio that they overtook is not late.
    size_t passed_over_ = 0;
};

} // namespace tarnvel::daemon
