#include "daemon/recording/call_recorder.h"

namespace tarnvel::daemon {
namespace {

/// How far the peer may be ahead of our clock: by packets that waited for the call to start, and by a fast clock.
constexpr Duration head_start = 10s;
constexpr double fastest_pace = 1.1;

} // namespace

void CallRecorder::append(TranscriptChannel side, std::span<const int16_t> samples) {
    const std::scoped_lock lock(mutex_);
    auto [own, other] = side == TranscriptChannel::Local ? std::tie(sides_.local, sides_.remote)
                                                         : std::tie(sides_.remote, sides_.local);
    if (other.size() >= own.size() + (sample_rate_ / 2)) {
        own.resize(other.size());
    }
    if (own.size() + samples.size() <= frame_limit(side)) {
        own.insert(own.end(), samples.begin(), samples.end());
    }
}

size_t CallRecorder::frame_limit(TranscriptChannel side) const {
    if (side == TranscriptChannel::Local) {
        return max_frames;
    }
    // One byte of Opus can stand for 60 ms, so a caller could otherwise fill gigabytes of memory in seconds.
    const std::chrono::duration<double> plausible = (now() - started_) * fastest_pace + head_start;
    return std::min(max_frames, static_cast<size_t>(plausible.count() * sample_rate_));
}

RecordedSides CallRecorder::take() {
    const std::scoped_lock lock(mutex_);
    return std::exchange(sides_, {});
}

} // namespace tarnvel::daemon
