#pragma once

#include "base/async/clock.h"

#include <cstdint>
#include <optional>

namespace tarnvel::media {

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
    };

    explicit StreamClock(uint32_t sample_rate) : sample_rate_(sample_rate) {}

    /// A chunk of `samples` that came `now`, in samples on our clock.
    Arrival arrive(StreamPlace place, size_t samples, int64_t now);
    /// Moves the stream on our clock, later when positive.
    void shift(int64_t samples) { *anchor_ += samples; }

    int64_t samples_in(Duration duration) const;

private:
    uint32_t sample_rate_;
    /// Where on our clock the stream's position 0 lies.
    std::optional<int64_t> anchor_;
    /// When the latest chunk came, and where it ended in the stream.
    int64_t last_arrival_ = 0;
    int64_t last_end_ = 0;
};

} // namespace tarnvel::media
