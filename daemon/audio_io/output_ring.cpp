#include "daemon/audio_io/output_ring.h"

#include <algorithm>
#include <cmath>

namespace tarnvel::daemon {
namespace {

/// An unneeded backlog beyond the first is cut back to the second. Between the two nothing happens, so that
/// ordinary jitter does not cause one skip after another.
constexpr size_t tolerated_backlog_ms = 20;
constexpr size_t kept_backlog_ms = 10;
constexpr size_t cross_fade_ms = 5;
/// A backlog is judged over this long: longer than stalls that come again and again, as on Wi-Fi, leave between them,
/// each of which needs the backlog again.
constexpr size_t judged_over_ms = 2000;

} // namespace

void OutputRing::append(std::span<const float> samples) {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    drop(samples_.size() - std::min(samples_.size(), sample_rate_));
}

void OutputRing::take(std::span<float> period) {
    const size_t count = std::min(period.size(), samples_.size());
    std::fill(std::copy_n(samples_.begin(), count, period.begin()), period.end(), 0.0F);
    drop(count);

    least_backlog_ = std::min(least_backlog_, samples_.size());
    played_ += period.size();
    if (played_ >= samples_in(judged_over_ms)) {
        if (least_backlog_ > samples_in(tolerated_backlog_ms)) {
            skip(least_backlog_ - samples_in(kept_backlog_ms));
        }
        played_ = 0;
        least_backlog_ = unmeasured;
    }
}

void OutputRing::skip(size_t count) {
    const size_t fade = samples_in(cross_fade_ms);
    for (size_t index = 0; index < fade; ++index) {
        float& resumed = samples_[count + index];
        resumed = std::lerp(samples_[index], resumed, static_cast<float>(index) / static_cast<float>(fade));
    }
    drop(count);
}

void OutputRing::drop(size_t count) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(count));
}

} // namespace tarnvel::daemon
