#pragma once

#include "base/async/stop.h"
#include "daemon/events/words.h"

#include <memory>
#include <span>

namespace tarnvel::daemon {

class AsrWorker;

/// The recognisers of one call, for any thread to use. Copies share them, and they finish when the last copy goes,
/// which never blocks.
class AsrHandle {
public:
    AsrHandle(std::shared_ptr<AsrWorker> local, std::shared_ptr<AsrWorker> remote);

    /// Offers a frame at the call's rate. Never waits: a recogniser that is behind, or has ended, loses it.
    void push_asr_chunk(TranscriptChannel channel, std::span<const int16_t> samples) const;

    /// Ends the audio of both channels, and waits until their last utterances are on the bus. That takes seconds
    /// if a model is still loading; the stop ends only the wait.
    Task<> finish_asr_workers(StopToken stop = {}) const { return finish(workers_, std::move(stop)); }

private:
    struct Workers;

    static Task<> finish(std::shared_ptr<Workers> workers, StopToken stop);

    std::shared_ptr<Workers> workers_;
};

} // namespace tarnvel::daemon
