#pragma once

#include "asr/session.h"
#include "base/async/queue.h"
#include "base/async/task_group.h"
#include "base/log.h"
#include "daemon/events/event_bus.h"

#include <thread>

namespace tarnvel::daemon {

/// Appends each sample divided by 32767.0: 32767 becomes exactly 1, and -32768 a little below -1.
void append_recogniser_samples(std::span<const int16_t> samples, std::vector<float>& output);

/// One channel of a call, transcribed on a thread of its own. The members may be called from any thread.
class AsrWorker {
public:
    static constexpr size_t queue_capacity = 3;

    struct Assignment {
        CallId call_id;
        TranscriptChannel channel;
        asr::RecognizerSettings settings;
        uint32_t sample_rate;
    };

    /// A task of `owner` joins the thread; its stop ends the audio. Null, and logged, when there is no thread to be
    /// had.
    static std::shared_ptr<AsrWorker> spawn_asr_worker(Assignment assignment, EventBus bus, TaskGroup& owner);

    /// Never waits.
    void offer(std::span<const int16_t> samples) const;
    /// The worker decodes what it was given, publishes the last utterance and ends.
    void end_audio() const { audio_.close(); }
    const Flag& ended() const { return ended_; }

private:
    AsrWorker(Assignment assignment, EventBus bus) : assignment_(std::move(assignment)), bus_(std::move(bus)) {}

    static Task<> supervise(std::shared_ptr<AsrWorker> worker, std::jthread thread, StopToken stop);

    void run() const;
    void transcribe() const;
    void publish_transcript(const asr::TranscriptEvents& events) const;
    void log_failure(LogLevel level, std::string_view message, const Error& error) const;

    const Assignment assignment_;
    const EventBus bus_;
    const Queue<std::vector<int16_t>> audio_{queue_capacity};
    const Flag ended_;
};

} // namespace tarnvel::daemon
