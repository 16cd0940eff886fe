#include "daemon/call_audio/far_end_source.h"

namespace tarnvel::daemon {

SourceVerdict FarEndSource::judge(const sip::SocketAddress& source, const sip::RtpHeader& header,
                                  const std::optional<sip::SocketAddress>& described, Instant now) {
    // A description without an address puts the call on hold (RFC 3264 section 8.4), and moves nothing.
    if (described && described != described_) {
        described_ = described;
        far_end_.reset();
        run_.reset();
    }
    if (source == described_) {
        return take(source, far_end_ && far_end_ != source ? SourceVerdict::Returned : SourceVerdict::FarEnd);
    }
    if (source == far_end_) {
        return take(source, SourceVerdict::FarEnd);
    }
    if (outlasts(source, header, now)) {
        return take(source, SourceVerdict::Latched);
    }
    return far_end_ ? SourceVerdict::Stranger : SourceVerdict::Waiting;
}

SourceVerdict FarEndSource::take(const sip::SocketAddress& source, SourceVerdict verdict) {
    far_end_ = source;
    // Another source's stream counts only from the far end's last packet on.
    run_.reset();
    return verdict;
}

bool FarEndSource::outlasts(const sip::SocketAddress& source, const sip::RtpHeader& header, Instant now) {
    const auto next = static_cast<uint16_t>(header.sequence + 1);
    if (run_ && run_->source != source && now - run_->last <= longest_pause) {
        return false;
    }
    if (!run_ || run_->source != source) {
        run_ = Run{.source = source, .ssrc = header.ssrc, .expected = next, .since = now, .last = now};
        return false;
    }
    const int ahead = static_cast<int16_t>(header.sequence - run_->expected);
    if (header.ssrc != run_->ssrc || ahead > most_lost || now - run_->last > longest_pause) {
        // The packet that breaks a stream starts none: a source that breaks its own with every packet would
        // otherwise keep everyone else from starting one.
        run_.reset();
        return false;
    }
    if (ahead < 0) {
        return false;
    }
    run_->expected = next;
    run_->last = now;
    return now - run_->since >= latch_delay;
}

} // namespace tarnvel::daemon
