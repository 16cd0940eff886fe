/*
 * Transcribes one channel of a call on a dedicated thread. Callers offer chunks to a small bounded
 * queue; the thread pops them, converts and resamples them, feeds the recogniser session and
 * publishes what it hears. Closing the queue is the normal way to end: the thread drains it,
 * finishes the session and sets `ended_`. A supervising task waits for that flag and then joins
 * the thread, so the strand does not block on a busy recogniser.
 */
#include "daemon/asr/worker.h"

#include "base/async/runtime.h"
#include "media-core/audio.h"
#include "media-core/resampler.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::asr::backend"};

/// As much of the call's id as leaves room for the channel in Linux's 15 bytes.
constexpr size_t call_id_digits_in_thread_name = 4;

} // namespace

void append_recogniser_samples(std::span<const int16_t> samples, std::vector<float>& output) {
    std::ranges::transform(samples, std::back_inserter(output),
                           [](int16_t sample) { return static_cast<float>(sample / 32767.0); });
}

std::shared_ptr<AsrWorker> AsrWorker::spawn_asr_worker(Assignment assignment, EventBus bus, TaskGroup& owner) {
    // The constructor is private, which rules out `make_shared`.
    std::shared_ptr<AsrWorker> worker(new AsrWorker(std::move(assignment), std::move(bus)));
    std::jthread thread;
    try {
        // The thread holds its own reference, so the worker outlives a caller that drops its
        // pointer early.
        thread = std::jthread([worker] { worker->run(); });
    } catch (const std::system_error& error) {
        logger.warn("failed to spawn ASR worker thread",
                    {{"call_id", worker->assignment_.call_id}, {"err", error.code()}});
        return nullptr;
    }
    owner.spawn("ASR worker", supervise(worker, std::move(thread), owner.stop_token()));
    return worker;
}

Task<> AsrWorker::supervise(std::shared_ptr<AsrWorker> worker, std::jthread thread, StopToken stop) {
    // Wakes when the thread ends or the group stops. Closing the queue is harmless in the first
    // case and ends the audio in the second. The next wait ignores the stop, so the last utterance
    // still gets published.
    co_await wait_any(worker->ended(), stop);
    worker->end_audio();
    co_await wait_any(worker->ended());
    // `ended_` is the last thing the thread sets, so this join has next to nothing left to wait
    // for.
    thread.join();
}

void AsrWorker::offer(std::span<const int16_t> samples) const {
    // Only a full queue is logged. After `end_audio` the push is refused as closed, and the chunk
    // is dropped in silence.
    if (audio_.try_push({samples.begin(), samples.end()}) == PushResult::Full) {
        logger.debug("ASR queue full — dropping audio chunk",
                     {{"call_id", assignment_.call_id}, {"dir", diagnostic(assignment_.channel)}});
    }
}

void AsrWorker::run() const {
    name_this_thread(fmt::format("asr-{}-{}", assignment_.call_id.to_string().substr(0, call_id_digits_in_thread_name),
                                 diagnostic(assignment_.channel)));
    transcribe();
    // Matters when `transcribe` gives up early: with the queue still open, later chunks would fill
    // it and log a drop each time.
    end_audio();
    ended_.set();
}

void AsrWorker::transcribe() const {
    // Loads the model on this thread. Until it is done, at most `queue_capacity` chunks wait and
    // further ones are dropped.
    auto session = asr::RecognizerSession::open_recognizer(assignment_.settings);
    if (!session) {
        return log_failure(LogLevel::Warn, "ASR worker init failed", session.error());
    }
    // The last argument is the samples in one 20 ms frame: at 8000 Hz, 8000 / 50 = 160.
    auto resampler = media::StreamingResampler::create(assignment_.sample_rate, asr::sample_rate,
                                                       assignment_.sample_rate / media::frames_per_second);
    if (!resampler) {
        return log_failure(LogLevel::Warn, "ASR resampler init failed", resampler.error());
    }

    std::vector<float> input;
    std::vector<float> output;
    // Yields nothing only once the queue is closed and empty, so chunks accepted before the close
    // are still decoded.
    while (const auto chunk = audio_.pop_blocking()) {
        // Both buffers are reused to save allocations, and the conversion appends, so old samples
        // must go first.
        input.clear();
        output.clear();
        append_recogniser_samples(*chunk, input);
        // A failed resample costs this chunk only, while a failed recogniser below ends the
        // transcription.
        if (const auto resampled = resampler->resample_chunk(input, output); !resampled) {
            log_failure(LogLevel::Warn, "ASR resample failed", resampled.error());
        } else if (!output.empty()) {
            const auto events = session->push_audio(output);
            if (!events) {
                return log_failure(LogLevel::Warn, "ASR push_audio failed", events.error());
            }
            publish_transcript(*events);
        }
    }

    // An utterance with no silence after it gets its final event here.
    const auto events = session->finish_session();
    if (!events) {
        return log_failure(LogLevel::Debug, "ASR finish reported", events.error());
    }
    publish_transcript(*events);
}

void AsrWorker::publish_transcript(const asr::TranscriptEvents& events) const {
    const CallId& call_id = assignment_.call_id;
    const TranscriptChannel channel = assignment_.channel;
    // A partial event carries one time, the end of what was heard so far; a final one carries
    // start and end.
    const Overloaded to_bus_event{[&](const asr::Partial& heard) -> BusEvent {
                                      return event::TranscriptPartial{call_id, channel, heard.end_ms, heard.text};
                                  },
                                  [&](const asr::Final& heard) -> BusEvent {
                                      return event::TranscriptFinal{call_id, channel, heard.start_ms, heard.end_ms,
                                                                    heard.text};
                                  }};
    for (const asr::TranscriptEvent& heard : events) {
        bus_.publish(std::visit(to_bus_event, heard));
    }
}

void AsrWorker::log_failure(LogLevel level, std::string_view message, const Error& error) const {
    logger.write(level, message,
                 LogFields{{"call_id", assignment_.call_id}, {"dir", diagnostic(assignment_.channel)}, {"err", error}});
}

} // namespace tarnvel::daemon
