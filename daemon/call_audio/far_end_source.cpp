#include "daemon/call_audio/far_end_source.h"

namespace tarnvel::daemon {

SourceVerdict FarEndSource::judge(const sip::SocketAddress& source, const sip::RtpHeader& header,
                                  const sip::RtpDestination& described, Instant now) {
    if (described.description != description_) {
        description_ = described.description;
        follow(described);
    }
    if (!described.sends_audio) {
        return SourceVerdict::Unwanted;
    }
    if (source == described_) {
        const bool returned = far_end_ && far_end_ != source;
        far_end_ = source;
        learnt_before_.reset();
        run_.reset();
        return returned ? SourceVerdict::Returned : SourceVerdict::FarEnd;
    }
    if (far_end_) {
        return source == far_end_ ? SourceVerdict::FarEnd : SourceVerdict::Stranger;
    }
    if (was_earlier(source)) {
        return SourceVerdict::Stranger;
    }
    if (source == learnt_before_) {
        far_end_ = source;
        learnt_before_.reset();
        run_.reset();
        return SourceVerdict::FarEnd;
    }
    if (outlasts(source, header, now)) {
        far_end_ = source;
        run_.reset();
        return SourceVerdict::Latched;
    }
    return SourceVerdict::Waiting;
}

void FarEndSource::follow(const sip::RtpDestination& described) {
    // A description without an address puts the call on hold (RFC 3264 section 8.4), and moves nothing.
    const bool moves = described.address && described.address != described_;
    if (moves) {
        for (const auto& earlier : {described_, far_end_, learnt_before_}) {
            if (earlier && !was_earlier(*earlier)) {
                earlier_.push_back(*earlier);
            }
        }
        std::erase(earlier_, *described.address);
        if (earlier_.size() > earlier_kept) {
            earlier_.erase(earlier_.begin(), earlier_.end() - earlier_kept);
        }
        described_ = described.address;
        learnt_before_.reset();
    } else if (far_end_ && far_end_ != described_) {
        // A NAT that still maps the far end as before: it is heard again at its first packet, with nothing lost.
        learnt_before_ = far_end_;
    }
    far_end_.reset();
    run_.reset();
}

bool FarEndSource::was_earlier(const sip::SocketAddress& source) const {
    return std::ranges::find(earlier_, source) != earlier_.end();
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
