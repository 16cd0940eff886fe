#pragma once

#include "base/async/clock.h"

#include <cstdint>
#include <deque>
#include <optional>

namespace tarnvel::media {

/// How many samples at `sample_rate` last `duration`.
int64_t samples_in(Duration duration, uint32_t sample_rate);

/// Where a chunk of the far end's sound lies in its stream, as its RTP header tells.
struct StreamPlace {
    /// Of its first sample, at the chunk's rate, from any point of the stream.
    int64_t position = 0;
    /// It starts a stream: a new source, timestamps that go back, or a new description.
    bool starts = false;
    /// Its marker bit: the first packet after a silence (RFC 3551 section 4.1).
    bool marked = false;
};

/// Places the far end's stream on our clock. Within a talkspurt each chunk has the place that its timestamps give it
/// from the talkspurt's earliest arrival: no jitter, spike or burst moves it. A talkspurt starts where the stream
/// does, at a marker bit after a silence, after a pause in arrival, or where the timestamps run ahead of the time
/// that has passed, and there it is placed by its arrival, so that a pause, not a word, takes up drift, delay steps
/// and timestamps that did not advance over it. A chunk is late by its end, which is when the far end can have sent
/// it: a long packet is not late for having been said before it was sent.
class StreamClock {
public:
    /// A pause in arrival that starts a talkspurt: longer than any spike or delay step that the timestamps bridge.
    static constexpr Duration pause = 500ms;
    /// What the network's jitter may bring a chunk earlier than the time since the one before would place it.
    static constexpr Duration jitter = 100ms;

    struct Arrival {
        /// Of its first sample, on our clock.
        int64_t at = 0;
        /// How much later than its place its end came: never below 0, as what comes early moves the talkspurt on.
        int64_t late = 0;
        /// How much earlier than the talkspurt's place so far it came, by which that place has moved.
        int64_t early = 0;
        /// It starts a talkspurt, and is placed where it came.
        bool starts_talkspurt = false;
        /// It starts one after a pause in arrival over which its timestamps stood still: the silence of a far end
        /// that does not count it, or a stall, whose burst then comes early.
        bool stood_still = false;
    };

    explicit StreamClock(uint32_t sample_rate) : sample_rate_(sample_rate) {}

    /// A chunk of `samples` that came `now`, in samples on our clock.
    Arrival arrive(StreamPlace place, size_t samples, int64_t now);
    /// Moves the stream on our clock, later when positive. Before the first chunk there is no place to move.
    void shift(int64_t samples);

    int64_t samples_in(Duration duration) const { return media::samples_in(duration, sample_rate_); }

private:
    uint32_t sample_rate_;
    /// Where on our clock the stream's position 0 lies.
    std::optional<int64_t> anchor_;
    /// When the latest chunk came, and where it ended in the stream.
    int64_t last_arrival_ = 0;
    int64_t last_end_ = 0;
};

/// How far a stream has stayed behind its place without a pause: the least that it was behind over the last
/// `span`. A stream that is behind by more than `bound` all that time is behind for good, as a slow clock that never
/// pauses is, and is to be moved on where it is, rather than at its next pause, inside its next word, or taken for
/// jitter that it never had. A spike and a stall leave some chunks on time within the span; a jitter that has begun
/// spreads how far behind they are over more than the network's jitter, as a slow clock's steady loss never does,
/// and a move would only put a hole where nothing was lost.
class LeastBehind {
public:
    static constexpr Duration span = 2s;
    /// A clock 3 % slow that never pauses is then never more than 110 ms behind.
    static constexpr Duration bound = 50ms;

    explicit LeastBehind(uint32_t sample_rate)
        : span_(samples_in(span, sample_rate)),
          bound_(samples_in(bound, sample_rate)),
          steady_(samples_in(StreamClock::jitter, sample_rate)) {}

    /// A talkspurt starts `now`, where the stream is placed anew.
    void restart(int64_t now);
    /// A chunk came `now`, `behind` its place. Gives how far the stream is to be moved on, and takes it from what it
    /// keeps; 0 while it is not behind for good.
    int64_t moved_on(int64_t now, int64_t behind);

private:
    struct Behind {
        int64_t at;
        int64_t by;
    };

    int64_t span_;
    int64_t bound_;
    int64_t steady_;
    /// Within `span_`, each less behind than every one after it...
    std::deque<Behind> behind_;
    /// ...and each more behind than every one after it.
    std::deque<Behind> most_behind_;
    int64_t since_ = 0;
};

} // namespace tarnvel::media
