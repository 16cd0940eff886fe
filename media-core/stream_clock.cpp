/*
 * Ties stream positions to our clock, with all times in samples. `arrive()` sets the anchor where
 * a talkspurt starts and lowers it when a chunk comes early. `LeastBehind` keeps two sorted queues
 * over a sliding window, with the least and the most behind at their fronts; it only returns the
 * move and leaves the clock untouched.
 */
#include "media-core/stream_clock.h"

#include <functional>

namespace tarnvel::media {

StreamClock::Arrival StreamClock::arrive(StreamPlace place, size_t samples, int64_t now) {
    const int64_t end = place.position + static_cast<int64_t>(samples);
    const int64_t since = now - last_arrival_;
    // A marker bit counts where the timestamps have passed over a silence: some phones mark every packet.
    const bool starts = !anchor_ || place.starts || (place.marked && place.position > last_end_) ||
                        since >= samples_in(pause) || end - last_end_ > since + samples_in(jitter);
    const bool stood_still =
        anchor_ && !place.starts && since >= samples_in(pause) && end - last_end_ + samples_in(jitter) < since;
    // Both tests above measure from the chunk before, so these change only now.
    last_arrival_ = now;
    last_end_ = end;
    Arrival arrival{.starts_talkspurt = starts, .stood_still = starts && stood_still};
    if (starts) {
        anchor_ = now - end;
    } else if (const int64_t early = end + *anchor_ - now; early > 0) {
        // With the anchor at 1000, a chunk ending at 320 is due at 1320; if it comes at 1300, the
        // anchor drops to 980 and `late` is 0.
        arrival.early = early;
        *anchor_ -= early;
    }
    arrival.at = place.position + *anchor_;
    arrival.late = now - (end + *anchor_);
    return arrival;
}

void StreamClock::shift(int64_t samples) {
    if (anchor_) {
        *anchor_ += samples;
    }
}

int64_t samples_in(Duration duration, uint32_t sample_rate) {
    // 20 ms at 16000 Hz is 20000 * 16000 / 1000000, or 320.
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count() * sample_rate / 1'000'000;
}

void LeastBehind::restart(int64_t now) {
    behind_.clear();
    most_behind_.clear();
    since_ = now;
}

int64_t LeastBehind::moved_on(int64_t now, int64_t behind) {
    const auto keep = [&](std::deque<Behind>& window, auto passes) {
        // An entry that does not beat the new one would leave the window sooner, so it can never
        // be the extreme again.
        while (!window.empty() && !passes(window.back().by, behind)) {
            window.pop_back();
        }
        window.push_back({.at = now, .by = behind});
        // The entry just added ends this loop before the window is empty.
        while (window.front().at < now - span_) {
            window.pop_front();
        }
    };
    keep(behind_, std::less<>());
    keep(most_behind_, std::greater<>());
    const int64_t least = behind_.front().by;
    if (now - since_ < span_ || least <= bound_ || most_behind_.front().by - least > steady_) {
        return 0;
    }
    // Taking the move from both queues keeps their order and stops it from being given twice.
    for (std::deque<Behind>* window : {&behind_, &most_behind_}) {
        for (Behind& each : *window) {
            each.by -= least;
        }
    }
    return least;
}

} // namespace tarnvel::media
