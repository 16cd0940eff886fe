#include "daemon/recording/call_recorder.h"

namespace tarnvel::daemon {
namespace {

/// Longer than any burst takes to make up for its delay.
constexpr Duration catching_up = 10s;
/// How long a stream must stay behind its place before it is taken to be late for good: longer than any spike's
/// backlog takes to arrive.
constexpr Duration behind_for_good = 1s;

size_t samples_in(Duration duration, uint32_t sample_rate) {
    return static_cast<size_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count()) * sample_rate /
           1'000'000;
}

} // namespace

RecordedSide::RecordedSide(uint32_t sample_rate)
    : lag_(samples_in(jitter, sample_rate)),
      settled_(samples_in(catching_up, sample_rate)),
      behind_for_good_(samples_in(behind_for_good, sample_rate)) {}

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

void RecordedSide::append(std::span<const int16_t> samples, StreamPlace place, size_t elapsed, size_t limit) {
    fill_pause();
    const auto count = static_cast<int64_t>(samples.size());
    const auto end = static_cast<int64_t>(samples_.size());
    const auto now = static_cast<int64_t>(elapsed);
    const auto lag = static_cast<int64_t>(lag_);
    // Where they would start had they come as soon as they were said.
    const int64_t due = std::max<int64_t>(now - count, 0);
    const auto anchor_here = [&] {
        anchor_ = std::max(end, due) - place.position;
        behind_since_.reset();
    };
    if (place.starts || !anchor_) {
        anchor_here();
    }
    // A place before what is kept, or further ahead than the jitter, is no place on our clock: the timestamps have
    // jumped, or the far end sends faster than real time.
    if (const int64_t at = place.position + *anchor_; at < end || at + count > now + lag) {
        anchor_here();
    }
    int64_t at = place.position + *anchor_;
    const int64_t behind = due - at;
    least_behind_ = behind_since_ ? std::min(least_behind_, behind) : behind;
    behind_since_ = behind_since_.value_or(now);
    if (now - *behind_since_ >= static_cast<int64_t>(behind_for_good_)) {
        if (least_behind_ > lag) {
            *anchor_ += least_behind_;
            at += least_behind_;
        }
        behind_since_ = now;
        least_behind_ = due - at;
    }
    if (at + count > now + lag || at + count > static_cast<int64_t>(limit)) {
        // As if it had never been sent: what follows it continues what is kept.
        *anchor_ -= count;
        return;
    }
    samples_.insert(samples_.end(), static_cast<size_t>(at - end), 0);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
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

void CallRecorder::append(TranscriptChannel side, std::span<const int16_t> samples, std::optional<StreamPlace> place) {
    const std::scoped_lock lock(mutex_);
    const size_t elapsed = samples_in(now() - started_, sample_rate_);
    RecordedSide& recorded = side == TranscriptChannel::Local ? local_ : remote_;
    if (place) {
        recorded.append(samples, *place, elapsed, max_frames);
    } else {
        recorded.append(samples, elapsed, max_frames);
    }
}

RecordedSides CallRecorder::take() {
    const std::scoped_lock lock(mutex_);
    return {.local = local_.take(), .remote = remote_.take()};
}

} // namespace tarnvel::daemon
