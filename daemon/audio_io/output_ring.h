#pragma once

#include "media-core/stream_clock.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <span>

namespace tarnvel::daemon {

/// The sound that waits for the speaker, and with that the call's jitter buffer.
///
/// It has no threshold: a late packet plays as silence, after which everything is that much later and the same
/// jitter does no more harm. So that the delay does not only ever grow (bursts, a sender whose clock is fast), a
/// backlog that was not needed for two whole seconds is skipped.
class OutputRing {
public:
    explicit OutputRing(uint32_t sample_rate) : sample_rate_(sample_rate) {}

    /// Keeps at most the newest second.
    void append(std::span<const float> samples);
    /// Fills the period, with silence where the ring runs out.
    void take(std::span<float> period);

    size_t size() const { return samples_.size(); }

private:
    static constexpr size_t unmeasured = std::numeric_limits<size_t>::max();

    size_t samples_in(Duration duration) const { return media::samples_in(duration, sample_rate_); }
    void skip(size_t count);
    void drop(size_t count);

    uint32_t sample_rate_;
    std::deque<float> samples_;
    /// Since the backlog was last judged: the samples played, and the least that was left after a period.
    size_t played_ = 0;
    size_t least_backlog_ = unmeasured;
};

} // namespace tarnvel::daemon
