#include "daemon/recording/call_recorder.h"

namespace tarnvel::daemon {

void CallRecorder::append(TranscriptChannel side, std::span<const int16_t> samples) {
    const std::scoped_lock lock(mutex_);
    auto [own, other] = side == TranscriptChannel::Local ? std::tie(sides_.local, sides_.remote)
                                                         : std::tie(sides_.remote, sides_.local);
    if (other.size() >= own.size() + (sample_rate_ / 2)) {
        own.resize(other.size());
    }
    if (own.size() + samples.size() <= max_frames) {
        own.insert(own.end(), samples.begin(), samples.end());
    }
}

RecordedSides CallRecorder::take() {
    const std::scoped_lock lock(mutex_);
    return std::exchange(sides_, {});
}

} // namespace tarnvel::daemon
