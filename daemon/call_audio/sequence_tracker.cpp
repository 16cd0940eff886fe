#include "daemon/call_audio/sequence_tracker.h"

namespace tarnvel::daemon {
namespace {

constexpr int max_misorder = 100;

} // namespace

std::optional<size_t> SequenceTracker::accept(const sip::RtpHeader& header) {
    const auto next = static_cast<uint16_t>(header.sequence + 1);
    const bool restarts = std::exchange(confirms_restart_, std::nullopt) == header.sequence || ssrc_ != header.ssrc;
    const int gap = restarts ? 0 : static_cast<int16_t>(header.sequence - expected_);
    if (gap < -max_misorder) {
        confirms_restart_ = next;
    }
    if (gap < 0) {
        return std::nullopt;
    }
    ssrc_ = header.ssrc;
    expected_ = next;
    return gap - std::min<size_t>(gap, std::exchange(passed_over_, 0));
}

void SequenceTracker::pass_over(const sip::RtpHeader& header) {
    if (header.ssrc == ssrc_) {
        ++passed_over_;
    }
}

} // namespace tarnvel::daemon
