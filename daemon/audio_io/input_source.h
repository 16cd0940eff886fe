#pragma once

#include "daemon/audio_io/audio_worker.h"
#include "daemon/db/settings.h"

namespace tarnvel::daemon {

/// An open microphone.
class InputSource {
public:
    /// Blocks.
    static Result<InputSource> open(const AudioSettings& settings);

    /// Mono frames of 20 ms at the device's rate. The queue closes when the device is lost.
    const AudioWorker::Frames& frames() const { return worker_.frames(); }

    Task<> close() const { return worker_.close(); }

private:
    explicit InputSource(AudioWorker worker) : worker_(std::move(worker)) {}

    AudioWorker worker_;
};

} // namespace tarnvel::daemon
