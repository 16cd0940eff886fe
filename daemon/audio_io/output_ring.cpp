#include "daemon/audio_io/output_ring.h"

#include <algorithm>
#include <cmath>

namespace tarnvel::daemon {
namespace {

/// An unneeded backlog beyond the first is cut back to the second. Between the two nothing happens, so that
/// ordinary jitter does not cause one skip after another.
constexpr Duration tolerated_backlog = 20ms;
constexpr Duration kept_backlog = 10ms;
constexpr Duration cross_fade = 5ms;
/// A backlog is judged over this long: longer than stalls that come again and again, as on Wi-Fi, leave between them,
/// each of which needs the backlog again.
constexpr Duration judged_over = 2s;

} // namespace

void OutputRing::append(std::span<const float> samples) {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    drop(samples_.size() - std::min<size_t>(samples_.size(), sample_rate_));
}

void OutputRing::take(std::span<float> period) {
    const size_t count = std::min(period.size(), samples_.size());
    std::fill(std::copy_n(samples_.begin(), count, period.begin()), period.end(), 0.0F);
    drop(count);

    least_backlog_ = std::min(least_backlog_, samples_.size());
    played_ += period.size();
    if (played_ >= samples_in(judged_over)) {
        if (least_backlog_ > samples_in(tolerated_backlog)) {
            skip(least_backlog_ - samples_in(kept_backlog));
        }
        played_ = 0;
        least_backlog_ = unmeasured;
    }
}

void OutputRing::skip(size_t count) {
    const size_t fade = samples_in(cross_fade);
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
