#pragma once

#include "base/async/clock.h"
#include "daemon/events/words.h"
#include "media-core/stream_clock.h"

#include <deque>
#include <mutex>
#include <span>
#include <variant>

namespace tarnvel::daemon {

using media::StreamPlace;

/// The two sides of a call, sample for sample from its start. They may differ in length.
struct RecordedSides {
    /// In blocks, so that a long call is never copied to make room.
    using Samples = std::deque<int16_t>;

    Samples local;
    Samples remote;
};

/// Our side of a call, or a side without timestamps, placed on the call's clock by when its sound comes. A side that
/// falls behind the clock is filled with silence where it paused; but what arrives faster than the clock since then
/// was late for that pause, and fills it instead. It never runs ahead of the clock by more than the network's jitter:
/// what would put it further is dropped, so that no burst pushes its later sound out of place.
class ClockedSide {
public:
    explicit ClockedSide(uint32_t sample_rate);

    /// `elapsed` is how long the call has lasted, in samples, as they come. Nothing is kept beyond `limit`.
    void append(std::span<const int16_t> samples, size_t elapsed, size_t limit);
    /// Leaves the side empty.
    RecordedSides::Samples take();

private:
    void fill_pause();

    const size_t lag_;
    const size_t settled_;
    RecordedSides::Samples samples_;
    /// The silence that is still owed at `pause_at_`: how far the side had fallen behind, less what came early since.
    size_t pause_at_ = 0;
    size_t pause_ = 0;
};

/// The far end's side of a call, placed by its stream's clock. A recording is not heard live, so it holds a
/// talkspurt's start open for a while: what comes earlier for its place than the talkspurt's first chunk moves the
/// talkspurt back into the silence before it, and a late start or a burst is kept whole and in its place. A stream
/// that stays behind its place for longer, as a slow clock without a pause does, is moved on where it is. What would
/// begin further ahead of the call's clock than the network's jitter is dropped, as a fast clock's surplus.
class StreamedSide {
public:
    /// How long a talkspurt's start stays open.
    static constexpr Duration hold = 2s;

    /// Goes on from what is `kept`.
    StreamedSide(uint32_t sample_rate, RecordedSides::Samples kept);

    /// As `ClockedSide::append`, at the chunk's `place` in its stream.
    void append(std::span<const int16_t> samples, media::StreamPlace place, size_t elapsed, size_t limit);
    RecordedSides::Samples take();

private:
    media::StreamClock clock_;
    const int64_t lag_;
    const int64_t hold_;
    RecordedSides::Samples samples_;
    /// How much later than the clock's place the stream is kept, where an earlier place would overlap what is kept.
    int64_t held_back_ = 0;
    /// Where the latest talkspurt begins, how much of the silence before it is still free to take, and until when.
    size_t talkspurt_ = 0;
    size_t room_ = 0;
    int64_t open_until_ = 0;
    media::LeastBehind behind_;
};

/// Holds the sound of one call in memory until it is saved. Any thread may use it.
class CallRecorder {
public:
    /// What the 32-bit sizes of a WAV file can describe: over 18 hours at 16000 Hz. Later sound is not kept.
    static constexpr size_t max_frames = (size_t{1} << 30) - 16;

    CallRecorder(CallId call_id, uint32_t sample_rate)
        : call_id_(call_id),
          sample_rate_(sample_rate),
          local_(sample_rate),
          remote_(std::in_place_type<ClockedSide>, sample_rate) {}

    /// Both sides keep the call's own clock, which starts with the recorder, so that neither is stretched for the
    /// other's sake, and the far end's first words, which may wait for our devices to open, keep their place. What a
    /// side sends faster than the clock is not kept. A side is placed by its stream from its first chunk that has a
    /// `place`.
    void append(TranscriptChannel side, std::span<const int16_t> samples, std::optional<media::StreamPlace> place = {});

    /// Leaves the recorder empty.
    RecordedSides take();

    CallId call_id() const { return call_id_; }
    uint32_t sample_rate() const { return sample_rate_; }

private:
    const CallId call_id_;
    const uint32_t sample_rate_;
    const Instant started_ = now();
    std::mutex mutex_;
    ClockedSide local_;
    std::variant<ClockedSide, StreamedSide> remote_;
};

} // namespace tarnvel::daemon
