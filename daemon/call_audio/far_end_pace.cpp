#include "daemon/call_audio/far_end_pace.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace tarnvel::daemon {

bool FarEndPace::admits(size_t samples, media::StreamPlace place, Instant now) {
    using media::StreamClock;
    if (!start_) {
        start_ = now;
    }
    const int64_t elapsed = clock_.samples_in(now - *start_);
    const StreamClock::Arrival arrival = clock_.arrive(place, samples, elapsed);
    // A chunk can be played once its end has come: a long packet is not late for having been said before it was sent.
    const int64_t end = arrival.at + static_cast<int64_t>(samples);
    const int64_t end_position = place.position + static_cast<int64_t>(samples);
    const int64_t jitter = this->jitter(elapsed);
    played_ = std::max(played_, elapsed);
    if (arrival.starts_talkspurt || !delay_) {
        delay_ = played_ - end;
        catching_up_.reset();
    }
    // The stream's place has moved back by as much: the speaker's has not.
    *delay_ += arrival.early;
    if (const int64_t late = played_ - (end + *delay_); late > 0) {
        const int64_t off_pace = clock_.samples_in(now - last_arrival_) - (end_position - last_position_);
        const int64_t on_time_samples = clock_.samples_in(on_time);
        const bool too_late = catching_up_ ? late > on_time_samples && std::abs(off_pace) > on_time_samples &&
                                                 now - *catching_up_ < longest_catch_up
                                           : late > jitter;
        if (too_late) {
            catching_up_ = catching_up_.value_or(now);
            last_arrival_ = now;
            last_position_ = end_position;
            return false;
        }
    }
    catching_up_.reset();
    if (played_ > elapsed + jitter) {
        return false;
    }
    delay_ = played_ - end;
    played_ += static_cast<int64_t>(samples);
    played_late_.push_back({.at = elapsed, .late = arrival.late});
    return true;
}

int64_t FarEndPace::jitter(int64_t now) {
    while (!played_late_.empty() && now - played_late_.front().at > clock_.samples_in(memory)) {
        played_late_.pop_front();
    }
    std::vector<int64_t> late;
    late.reserve(played_late_.size());
    for (const Played& each : played_late_) {
        late.push_back(each.late);
    }
    const size_t latest_kept = late.size() / 20;
    int64_t shown = 0;
    if (latest_kept < late.size()) {
        const auto at = late.begin() + static_cast<std::ptrdiff_t>(latest_kept);
        std::nth_element(late.begin(), at, late.end(), std::greater<>());
        shown = *at;
    }
    return clock_.samples_in(media::StreamClock::jitter) + shown;
}

} // namespace tarnvel::daemon
