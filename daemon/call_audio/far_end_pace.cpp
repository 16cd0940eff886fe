#include "daemon/call_audio/far_end_pace.h"

namespace tarnvel::daemon {

bool FarEndPace::admits(size_t samples, Instant now) {
    if (!start_) {
        start_ = now;
    }
    const size_t elapsed = samples_in(now - *start_);
    played_ = std::max(played_, elapsed);
    if (played_ > elapsed + samples_in(RecordedSide::jitter)) {
        return false;
    }
    played_ += samples;
    return true;
}

size_t FarEndPace::samples_in(Duration duration) const {
    return static_cast<size_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count()) * sample_rate_ /
           1'000'000;
}

} // namespace tarnvel::daemon
