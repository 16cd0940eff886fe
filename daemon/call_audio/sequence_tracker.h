#pragma once

#include "sip/rtp/packet.h"

namespace tarnvel::daemon {

/// Follows the sequence numbers of the stream that a call receives.
class SequenceTracker {
public:
    /// How many packets were lost just before this one; nothing when it is late or a duplicate. A stream starts
    /// afresh with a new SSRC, or with the second of two consecutive packets far behind (RFC 3550 appendix A.1).
    std::optional<size_t> accept(const sip::RtpHeader& header);

private:
    std::optional<uint32_t> ssrc_;
    uint16_t expected_ = 0;
    /// The number that would confirm the packet before as the start of a new stream.
    std::optional<uint16_t> confirms_restart_;
};

} // namespace tarnvel::daemon
