#pragma once

#include "base/async/queue.h"
#include "daemon/audio_io/pcm.h"
#include "media-core/audio.h"

#include <thread>

namespace tarnvel::daemon {

/// The thread that owns one sound device, and the queue of frames between it and a call. The queue closes when the
/// thread ends, which it does by itself when the device is lost.
class AudioWorker {
public:
    using Frames = Queue<media::AudioFrame>;
    /// Reads or writes the device once, without waiting. False once there is nothing more to do.
    using Serve = std::move_only_function<Result<bool>(Pcm&, const Frames&)>;

    static Result<AudioWorker> start(StreamDirection direction, Pcm pcm, Serve serve);

    AudioWorker(AudioWorker&&) = default;
    /// Never waits for the device: a thread that still runs is stopped, and joined on the blocking pool.
    ~AudioWorker();

    const Frames& frames() const { return frames_; }

    /// A microphone stops at once. A speaker takes no more frames, and stops once it has played those it holds.
    /// The task ends when the device is free again, or has hung for too long.
    Task<> close() const;

private:
    static constexpr size_t queue_capacity = 16;

    explicit AudioWorker(StreamDirection direction) : direction_(direction) {}

    StreamDirection direction_;
    Frames frames_{queue_capacity};
    StopSource stop_;
    Flag released_;
    std::thread thread_;
};

} // namespace tarnvel::daemon
