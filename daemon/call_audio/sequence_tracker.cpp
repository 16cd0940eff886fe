/*
 * Turns RTP sequence numbers into the count of packets lost before each one: the tracker starts an
 * order for each new SSRC, and takes the numbers passed over since the last audio off the gap that
 * the order finds.
 */
#include "daemon/call_audio/sequence_tracker.h"

namespace tarnvel::daemon {
namespace {

// RFC 3550 appendix A.1.
constexpr int max_dropout = 3000;
constexpr int max_misorder = 100;
constexpr int sequence_numbers = 1 << 16;

} // namespace

std::optional<uint16_t> SequenceOrder::advance(uint16_t sequence) {
    const int ahead = static_cast<uint16_t>(sequence - highest_);
    // Cleared whatever arrives, so only the very next packet can confirm a restart.
    if (std::exchange(confirms_restart_, std::nullopt) == sequence) {
        highest_ = sequence;
        return 0;
    }
    if (ahead == 0 || ahead >= sequence_numbers - max_misorder) {
        return std::nullopt;
    }
    if (ahead >= max_dropout) {
        confirms_restart_ = static_cast<uint16_t>(sequence + 1);
        return std::nullopt;
    }
    highest_ = sequence;
    return static_cast<uint16_t>(ahead);
}

std::optional<size_t> SequenceTracker::accept(const sip::RtpHeader& header) {
    if (!order_ || ssrc_ != header.ssrc) {
        ssrc_ = header.ssrc;
        order_.emplace(header.sequence);
        passed_over_ = 0;
        return 0;
    }
    const auto ahead = order_->advance(header.sequence);
    if (!ahead) {
        return std::nullopt;
    }
    const size_t gap = *ahead == 0 ? 0 : *ahead - 1;
    // From 10 to 14 the gap is 3; with one number passed over, 2 are lost.
    return gap - std::min(gap, std::exchange(passed_over_, 0));
}

void SequenceTracker::pass_over(const sip::RtpHeader& header) {
    if (header.ssrc == ssrc_) {
        ++passed_over_;
    }
}

} // namespace tarnvel::daemon
