#include "daemon/recording/call_recorder.h"

namespace tarnvel::daemon {
namespace {

/// Longer than any burst takes to make up for its delay.
constexpr Duration catching_up = 10s;

size_t samples_in(Duration duration, uint32_t sample_rate) {
    return static_cast<size_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count()) * sample_rate /
           1'000'000;
}

} // namespace

RecordedSide::RecordedSide(uint32_t sample_rate)
    : lag_(samples_in(jitter, sample_rate)), settled_(samples_in(catching_up, sample_rate)) {}

void RecordedSide::append(std::span<const int16_t> samples, size_t elapsed, size_t limit) {
    // Where they would start had they come as soon as they were said.
    const size_t due = elapsed - std::min(elapsed, samples.size());
    if (const size_t placed = samples_.size() + pause_; pause_ > 0 && placed > due) {
        pause_ -= std::min(pause_, placed - due);
    }
    if (const size_t placed = samples_.size() + pause_; due > placed + lag_) {
        fill_pause();
        pause_at_ = samples_.size();
        pause_ = due - samples_.size();
    } else if (pause_ > 0 && samples_.size() - pause_at_ > settled_) {
        fill_pause();
    }
    if (const size_t end = samples_.size() + pause_ + samples.size(); end <= elapsed + lag_ && end <= limit) {
        samples_.insert(samples_.end(), samples.begin(), samples.end());
    }
}

void RecordedSide::fill_pause() {
    if (pause_ == 0) {
        return;
    }
    samples_.insert(samples_.begin() + static_cast<ptrdiff_t>(pause_at_), std::exchange(pause_, 0), 0);
}

RecordedSides::Samples RecordedSide::take() {
    fill_pause();
    pause_at_ = 0;
    return std::exchange(samples_, {});
}

void CallRecorder::append(TranscriptChannel side, std::span<const int16_t> samples) {
    const std::scoped_lock lock(mutex_);
    const size_t elapsed = samples_in(now() - started_, sample_rate_);
    (side == TranscriptChannel::Local ? local_ : remote_).append(samples, elapsed, max_frames);
}

RecordedSides CallRecorder::take() {
    const std::scoped_lock lock(mutex_);
    return {.local = local_.take(), .remote = remote_.take()};
}

} // namespace tarnvel::daemon
