/*
 * Passes a call's audio to one recogniser per channel, and ends both when asked or when the last
 * handle goes.
 */
#include "daemon/asr/handle.h"

#include "daemon/asr/worker.h"

namespace tarnvel::daemon {

struct AsrHandle::Workers {
    ~Workers() { end_audio(); }

    void end_audio() const {
        local->end_audio();
        remote->end_audio();
    }

    std::shared_ptr<AsrWorker> local;
    std::shared_ptr<AsrWorker> remote;
};

AsrHandle::AsrHandle(std::shared_ptr<AsrWorker> local, std::shared_ptr<AsrWorker> remote)
    : workers_(new Workers{std::move(local), std::move(remote)}) {}

void AsrHandle::push_asr_chunk(TranscriptChannel channel, std::span<const int16_t> samples) const {
    (channel == TranscriptChannel::Local ? workers_->local : workers_->remote)->offer(samples);
}

// Holds the workers by value, so they outlive the handle during the wait. Both are ended first, so
// they finish side by side.
Task<> AsrHandle::finish(std::shared_ptr<Workers> workers, StopToken stop) {
    workers->end_audio();
    co_await wait_any(workers->local->ended(), stop);
    co_await wait_any(workers->remote->ended(), stop);
}

} // namespace tarnvel::daemon
