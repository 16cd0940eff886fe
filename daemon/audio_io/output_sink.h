#pragma once

#include "daemon/audio_io/audio_worker.h"
#include "daemon/audio_io/sidetone.h"
#include "daemon/db/settings.h"

namespace tarnvel::daemon {

/// An open speaker. It plays silence while it has nothing else.
class OutputSink {
public:
    /// Blocks.
    static Result<OutputSink> open(const AudioSettings& settings);

    /// Plays the frame after those before it. Frames may have any length, and all have the rate of the first.
    /// Never waits: the frame is dropped when the device is behind or lost.
    void push(media::AudioFrame frame);

    /// Null when the settings have the sidetone off.
    const std::shared_ptr<Sidetone>& sidetone() const { return sidetone_; }

    Task<> close() const { return worker_.close(); }

private:
    OutputSink(AudioWorker worker, std::shared_ptr<Sidetone> sidetone)
        : worker_(std::move(worker)), sidetone_(std::move(sidetone)) {}

    AudioWorker worker_;
    std::shared_ptr<Sidetone> sidetone_;
    bool loss_reported_ = false;
};

} // namespace tarnvel::daemon
