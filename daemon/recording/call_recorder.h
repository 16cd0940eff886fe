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

/// Holds the sound of one call in memory until it is saved. Any thread may use it.
class CallRecorder {
public:
    /// What the 32-bit sizes of a WAV file can describe: over 18 hours at 16000 Hz. Later sound is not kept.
    static constexpr size_t max_frames = (size_t{1} << 30) - 16;

    CallRecorder(CallId call_id, uint32_t sample_rate) : call_id_(call_id), sample_rate_(sample_rate) {}

    /// A side that has fallen half a second behind the other, as when the peer sent nothing for a while, is first
    /// filled up with silence. What the peer sends far faster than anyone could speak it is not kept.
    void append(TranscriptChannel side, std::span<const int16_t> samples);

    /// Leaves the recorder empty.
    RecordedSides take();

    CallId call_id() const { return call_id_; }
    uint32_t sample_rate() const { return sample_rate_; }

private:
    size_t frame_limit(TranscriptChannel side) const;

    const CallId call_id_;
    const uint32_t sample_rate_;
    const Instant started_ = now();
    std::mutex mutex_;
    RecordedSides sides_;
};

} // namespace tarnvel::daemon
