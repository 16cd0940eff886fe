#pragma once

#include "sip/rtp/packet.h"

namespace tarnvel::daemon {

/// Follows the sequence numbers of the stream that a call receives.
class SequenceTracker {
public:
    /// How many packets were lost just before this one; nothing when it is late or a duplicate. A stream starts
    /// afresh with a new SSRC, or with the second of two consecutive packets far behind (RFC 3550 appendix A.1).
    std::optional<size_t> accept(const sip::RtpHeader& header);
    /// A packet without audio, such as a telephone event, may take a number of the audio's stream (RFC 4733 section
    /// 2.5.1). That number is no loss.
    void pass_over(const sip::RtpHeader& header);

private:
    std::optional<uint32_t> ssrc_;
    uint16_t expected_ = 0;
    /// Since the last audio packet. They do not move `expected_`, so audio that they overtook is not late.
    size_t passed_over_ = 0;
    /// The number that would confirm the packet before as the start of a new stream.
    std::optional<uint16_t> confirms_restart_;
};

} // namespace tarnvel::daemon
