#include "daemon/call_audio/far_end_source.h"

namespace tarnvel::daemon {

SourceVerdict FarEndSource::judge(const sip::SocketAddress& source, const std::optional<sip::SocketAddress>& described,
                                  Instant now) {
    // A description without an address puts the call on hold (RFC 3264 section 8.4), and moves nothing.
    if (described && described != described_) {
        described_ = described;
        far_end_.reset();
        candidate_.reset();
    }
    if (!far_end_ && source == described_) {
        far_end_ = source;
    }
    if (far_end_) {
        return source == *far_end_ ? SourceVerdict::FarEnd : SourceVerdict::Stranger;
    }
    if (source != candidate_) {
        candidate_ = source;
        candidate_since_ = now;
    }
    if (now - candidate_since_ < latch_delay) {
        return SourceVerdict::Waiting;
    }
    far_end_ = source;
    return SourceVerdict::Latched;
}

} // namespace tarnvel::daemon
