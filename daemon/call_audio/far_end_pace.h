#pragma once

#include "base/async/clock.h"
#include "media-core/stream_clock.h"

#include <deque>

namespace tarnvel::daemon {

/// Keeps the far end's sound to real time on its way to the speaker, by the places that its stream's clock gives it.
/// A burst or a fast clock may put it ahead of our clock by the network's jitter, and what would put it further is
/// not played: the speaker would otherwise hold it in front of what the far end says next, and later cut that
/// instead. A pause earns no credit. What comes late for its place by up to the jitter is played, and the speaker
/// waits for it from then on; what comes later still, after a spike of the network's, is not: the words that follow
/// it come on time, and would otherwise wait behind it. The jitter is the network's, and as much again as the far
/// end has shown of late in what came, played or not, so that a jitter that stays costs the speaker a delay, not its
/// sound, and the delay goes when the jitter does. What the far end has shown is how late it came in each second but
/// the one in which it came latest: a spike alone, whose burst comes at once, raises it for no later packet; stalls
/// that come again and again, as on Wi-Fi, and a jitter that stays raise more seconds than one, and are waited for. A
/// stream that stays late for its place without a pause, as a slow clock's does, is moved on where it is
/// (`media::LeastBehind`); one that gains on its place in every second, as a fast clock does, has what it gains cut.
/// After a pause over which the timestamps stood still, what comes in a burst is what a stall held back, and is not
/// played: a far end whose timestamps stand still over a silence sends at its pace after it. What is not played is left
/// out at a chunk's start, so that of a long packet whose end is on time the end still plays. The recording and the
/// transcript keep their own account, and lose nothing to this.
class FarEndPace {
public:
    /// Once a chunk has come too late, those after it are played only when they are this close to their place, or
    /// come this close to their pace after the one before: the burst that made up for the delay is over, and what
    /// is late then stays late, as when the network has become slower for good...
    static constexpr Duration on_time = 15ms;
    /// ...or when none has been.
    static constexpr Duration longest_catch_up = 200ms;
    /// What is left out of a chunk is left out in steps of a usual packet's length, so that a clock a little fast
    /// loses a packet's worth now and then, and not a sliver of every packet, which would be heard as a buzz.
    static constexpr Duration shortest_cut = 20ms;
    /// A clock that gains at least this much in each of the last `steady_for`, and no more than a burst would, runs
    /// fast: what it gains is cut, so that the speaker's delay stays as it was.
    static constexpr Duration least_steady_gain = 1ms;
    static constexpr Duration most_steady_gain = 50ms;
    static constexpr int steady_for = 3;
    /// How far back the jitter of what was played is remembered.
    static constexpr Duration memory = 4s;

    explicit FarEndPace(uint32_t sample_rate) : clock_(sample_rate), behind_(sample_rate) {}

    /// How many of this many samples, which have come now, are to be played: all, none, or those at their end. Only
    /// what is too late, would put the speaker too far ahead, or was gained by a fast clock is left out, so that a
    /// long packet loses no more than a short one would; and a chunk of a stall's burst is left out whole.
    size_t admits(size_t samples, media::StreamPlace place, Instant now);

private:
    struct Came {
        int64_t at;
        int64_t late;
    };
    /// What the far end gained in one second: how much earlier than its place so far its chunks came.
    struct Gain {
        int64_t second;
        int64_t by;
        /// Of which the speaker has not yet cut.
        int64_t uncut;
    };

    /// The network's jitter, and as late as what came in each second of the last `memory` but the one in which it
    /// came latest, at `now`.
    int64_t jitter(int64_t now);
    /// Of what a fast clock has gained, what the speaker is to cut now.
    int64_t clock_gain(int64_t now, int64_t early);

    media::StreamClock clock_;
    /// A slow clock is followed, as the recorder follows it, rather than taken for the network's jitter.
    media::LeastBehind behind_;
    std::optional<Instant> start_;
    /// Where the sound played so far ends, on our clock from `start_`.
    int64_t played_ = 0;
    /// How much later than the place of a chunk's end on the stream's clock the speaker begins to play it.
    std::optional<int64_t> delay_;
    /// Since a chunk came too late for its place.
    std::optional<Instant> catching_up_;
    /// The last chunk that was not played since: when it came, and the place of its end.
    Instant last_arrival_;
    int64_t last_position_ = 0;
    /// The talkspurt began after a pause over which the timestamps stood still, and what has come since came in a
    /// burst: what a stall held back, which is not played.
    bool after_stall_ = false;
    /// Of the last `steady_for` seconds and this one.
    std::deque<Gain> gains_;
    /// What came within `memory`, played or not, in the order that it came.
    std::deque<Came> came_late_;
};

} // namespace tarnvel::daemon
