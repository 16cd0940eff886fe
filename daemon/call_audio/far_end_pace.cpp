#include "daemon/call_audio/far_end_pace.h"

#include <algorithm>
#include <array>
#include <functional>
#include <numeric>

namespace tarnvel::daemon {

size_t FarEndPace::admits(size_t samples, media::StreamPlace place, Instant now) {
    using media::StreamClock;
    if (!start_) {
        start_ = now;
    }
    const int64_t elapsed = clock_.samples_in(now - *start_);
    StreamClock::Arrival arrival = clock_.arrive(place, samples, elapsed);
    if (arrival.starts_talkspurt) {
        behind_.restart(elapsed);
    } else if (const int64_t moved = behind_.moved_on(elapsed, arrival.late); moved > 0) {
        // A slow clock: what came before was late by as much less, and the speaker's place stays where it is.
        clock_.shift(moved);
        arrival.at += moved;
        arrival.late -= moved;
        *delay_ -= moved;
        for (Came& each : came_late_) {
            each.late = std::max<int64_t>(each.late - moved, 0);
        }
    }
    // A chunk can be played once its end has come: a long packet is not late for having been said before it was sent.
    const int64_t end = arrival.at + static_cast<int64_t>(samples);
    const int64_t end_position = place.position + static_cast<int64_t>(samples);
    // What came is measured whether it is played or not: a jitter that stays is learnt from the packets that it
    // makes too late, which the speaker would otherwise never play.
    const int64_t jitter = this->jitter(elapsed);
    came_late_.push_back({.at = elapsed, .late = arrival.late});
    played_ = std::max(played_, elapsed);
    if (arrival.starts_talkspurt || !delay_) {
        delay_ = played_ - end;
        catching_up_.reset();
    }
    // The stream's place has moved back by as much: the speaker's has not.
    *delay_ += arrival.early;
    if (arrival.starts_talkspurt) {
        after_stall_ = arrival.stood_still;
    } else if (after_stall_ && arrival.early * 2 >= static_cast<int64_t>(samples)) {
        last_arrival_ = now;
        last_position_ = end_position;
        return 0;
    } else {
        after_stall_ = false;
    }
    const int64_t gained = clock_gain(elapsed, arrival.early);
    const auto length = static_cast<int64_t>(samples);
    const int64_t step = clock_.samples_in(shortest_cut);
    const auto in_steps = [step](int64_t count) { return count > 0 ? (count + step - 1) / step * step : 0; };
    // What the speaker leaves out at the chunk's start: the rest is played in its order, and a long chunk's end may
    // still be on time for its place.
    int64_t cut = 0;
    if (const int64_t late = played_ - (end + *delay_); late > 0) {
        const int64_t off_pace = clock_.samples_in(now - last_arrival_) - (end_position - last_position_);
        const int64_t on_time_samples = clock_.samples_in(on_time);
        const bool too_late = catching_up_ ? late > on_time_samples && std::abs(off_pace) > on_time_samples &&
                                                 now - *catching_up_ < longest_catch_up
                                           : late > jitter;
        cut = too_late ? in_steps(late) : 0;
        if (cut >= length) {
            catching_up_ = catching_up_.value_or(now);
            last_arrival_ = now;
            last_position_ = end_position;
            return 0;
        }
    }
    catching_up_.reset();
    // And what would put the speaker further ahead than the jitter: the rest of the chunk plays as much sooner.
    cut = std::max(cut, in_steps(played_ - (elapsed + jitter)));
    // And what a fast clock has gained, of what the speaker holds.
    cut = std::max(cut, std::min(gained, played_ - elapsed) / step * step);
    // Whatever is cut takes as much off the delay that the clock's gain has put on the speaker.
    for (int64_t left = std::min(cut, length); Gain & each : gains_) {
        const int64_t taken = std::min(each.uncut, left);
        each.uncut -= taken;
        left -= taken;
    }
    if (cut >= length) {
        return 0;
    }
    delay_ = played_ - cut - end;
    played_ += length - cut;
    return static_cast<size_t>(length - cut);
}

int64_t FarEndPace::clock_gain(int64_t now, int64_t early) {
    const int64_t second = now / clock_.samples_in(1s);
    if (gains_.empty() || gains_.back().second != second) {
        gains_.push_back({.second = second, .by = 0, .uncut = 0});
    }
    gains_.back().by += early;
    gains_.back().uncut += early;
    while (gains_.front().second < second - steady_for) {
        gains_.pop_front();
    }
    // The seconds before this one, each of them, and one after the other.
    if (gains_.size() != steady_for + 1 || gains_.front().second != second - steady_for) {
        return 0;
    }
    const bool steady = std::all_of(gains_.begin(), gains_.end() - 1, [&](const Gain& each) {
        return each.by >= clock_.samples_in(least_steady_gain) && each.by <= clock_.samples_in(most_steady_gain);
    });
    return steady ? std::accumulate(gains_.begin(), gains_.end(), int64_t{0},
                                    [](int64_t sum, const Gain& each) { return sum + each.uncut; })
                  : 0;
}

int64_t FarEndPace::jitter(int64_t now) {
    while (!came_late_.empty() && now - came_late_.front().at > clock_.samples_in(memory)) {
        came_late_.pop_front();
    }
    // The latest of each second, of which the two highest so far.
    const int64_t second = clock_.samples_in(1s);
    std::array<int64_t, 2> highest{};
    std::optional<int64_t> current;
    int64_t latest = 0;
    const auto settle = [&] {
        if (latest > highest[1]) {
            highest[1] = latest;
            std::ranges::sort(highest, std::greater<>());
        }
    };
    for (const Came& each : came_late_) {
        if (current != each.at / second) {
            settle();
            current = each.at / second;
            latest = 0;
        }
        latest = std::max(latest, each.late);
    }
    settle();
    return clock_.samples_in(media::StreamClock::jitter) + highest[1];
}

} // namespace tarnvel::daemon
