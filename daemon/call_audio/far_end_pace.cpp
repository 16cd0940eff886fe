#include "daemon/call_audio/far_end_pace.h"

namespace tarnvel::daemon {

bool FarEndPace::admits(size_t samples, StreamPlace place, Instant now) {
    if (!start_) {
        start_ = now;
    }
    const int64_t elapsed = samples_in(now - *start_);
    played_ = std::max(played_, elapsed);
    if (place.starts || !anchor_) {
        anchor_ = played_ - place.position;
        catching_up_.reset();
    }
    if (const int64_t late = played_ - (place.position + *anchor_); late > 0) {
        const int64_t off_pace = samples_in(now - last_arrival_) - (place.position - last_position_);
        const bool too_late = catching_up_ ? late > samples_in(on_time) && std::abs(off_pace) > samples_in(on_time) &&
                                                 now - *catching_up_ < longest_catch_up
                                           : late > samples_in(RecordedSide::jitter);
        if (too_late) {
            catching_up_ = catching_up_.value_or(now);
            last_arrival_ = now;
            last_position_ = place.position;
            return false;
        }
    }
    catching_up_.reset();
    if (played_ > elapsed + samples_in(RecordedSide::jitter)) {
        return false;
    }
    anchor_ = played_ - place.position;
    played_ += static_cast<int64_t>(samples);
    return true;
}

int64_t FarEndPace::samples_in(Duration duration) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count() * sample_rate_ / 1'000'000;
}

} // namespace tarnvel::daemon
