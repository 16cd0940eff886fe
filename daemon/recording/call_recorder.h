#pragma once

#include "base/async/clock.h"
#include "daemon/events/words.h"

#include <deque>
#include <mutex>
#include <span>

namespace tarnvel::daemon {

/// The two sides of a call, sample for sample from its start. They may differ in length.
struct RecordedSides {
    /// In blocks, so that a long call is never copied to make room.
    using Samples = std::deque<int16_t>;

    Samples local;
    Samples remote;
};

/// Where a chunk of the far end's sound lies in its stream, as its RTP timestamps tell.
struct StreamPlace {
    /// Of its first sample, at the recorder's rate, from any point of the stream.
    int64_t position = 0;
    /// It starts a stream: a new source, a jump of its timestamps, or a new description. The chunk is placed by its
    /// arrival, as the first of a call is.
    bool starts = false;
};

/// One side of a call, placed on the call's clock. A side that falls behind the clock is filled with silence where it
/// paused; but what arrives faster than the clock since then was late for that pause, and fills it instead. A side
/// never runs ahead of the clock by more than the network's jitter: what would put it further is dropped, so that no
/// burst or fast clock of the peer's pushes its later words out of place.
class RecordedSide {
public:
    /// What the network's jitter may hold a side back by without a pause, or put it ahead by.
    static constexpr Duration jitter = 100ms;

    explicit RecordedSide(uint32_t sample_rate);

    /// `elapsed` is how long the call has lasted, in samples, as they come. Nothing is kept beyond `limit`.
    void append(std::span<const int16_t> samples, size_t elapsed, size_t limit);
    /// Places the far end's sound by its timestamps, from where its stream was anchored: no jitter, spike or burst
    /// moves or drops what has come. A stream that falls behind the call's clock for good, as a slow clock or a
    /// network that has become slower does, is moved on by a pause once it has been behind by more than the jitter
    /// for a second; and what would put it further ahead than the jitter is dropped, as from a side without them.
    void append(std::span<const int16_t> samples, StreamPlace place, size_t elapsed, size_t limit);
    /// Leaves the side empty.
    RecordedSides::Samples take();

private:
    void fill_pause();

    const size_t lag_;
    const size_t settled_;
    const size_t behind_for_good_;
    RecordedSides::Samples samples_;
    /// The silence that is still owed at `pause_at_`: how far the side had fallen behind, less what came early since.
    size_t pause_at_ = 0;
    size_t pause_ = 0;
    /// Where on the call's clock the stream's position 0 lies.
    std::optional<int64_t> anchor_;
    /// The least that a chunk has been late for its place since `behind_since_`.
    std::optional<int64_t> behind_since_;
    int64_t least_behind_ = 0;
};

/// Holds the sound of one call in memory until it is saved. Any thread may use it.
class CallRecorder {
public:
    /// What the 32-bit sizes of a WAV file can describe: over 18 hours at 16000 Hz. Later sound is not kept.
    static constexpr size_t max_frames = (size_t{1} << 30) - 16;

    CallRecorder(CallId call_id, uint32_t sample_rate)
        : call_id_(call_id), sample_rate_(sample_rate), local_(sample_rate), remote_(sample_rate) {}

    /// Both sides keep the call's own clock, which starts with the recorder, so that neither is stretched for the
    /// other's sake, and the far end's first words, which may wait for our devices to open, keep their place. What a
    /// side sends faster than the clock is not kept. A side with a `place` is placed by it.
    void append(TranscriptChannel side, std::span<const int16_t> samples, std::optional<StreamPlace> place = {});

    /// Leaves the recorder empty.
    RecordedSides take();

    CallId call_id() const { return call_id_; }
    uint32_t sample_rate() const { return sample_rate_; }

private:
    const CallId call_id_;
    const uint32_t sample_rate_;
    const Instant started_ = now();
    std::mutex mutex_;
    RecordedSide local_;
    RecordedSide remote_;
};

} // namespace tarnvel::daemon
