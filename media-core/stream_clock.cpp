#include "media-core/stream_clock.h"

namespace tarnvel::media {

StreamClock::Arrival StreamClock::arrive(StreamPlace place, size_t samples, int64_t now) {
    const int64_t end = place.position + static_cast<int64_t>(samples);
    const int64_t since = now - last_arrival_;
    // A marker bit counts where the timestamps have passed over a silence: some phones mark every packet.
    const bool starts = !anchor_ || place.starts || (place.marked && place.position > last_end_) ||
                        since >= samples_in(pause) || end - last_end_ > since + samples_in(jitter);
    last_arrival_ = now;
    last_end_ = end;
    Arrival arrival{.starts_talkspurt = starts};
    if (starts) {
        anchor_ = now - end;
    } else if (const int64_t early = end + *anchor_ - now; early > 0) {
        arrival.early = early;
        *anchor_ -= early;
    }
    arrival.at = place.position + *anchor_;
    arrival.late = now - (end + *anchor_);
    return arrival;
}

int64_t StreamClock::samples_in(Duration duration) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count() * sample_rate_ / 1'000'000;
}

} // namespace tarnvel::media
