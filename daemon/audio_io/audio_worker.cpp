/*
 * Runs a sound device on its own thread, calling the given step until it reports the end, fails or
 * is stopped. The thread works on shared copies of the queue, the stop and the `released_` flag,
 * so the `AudioWorker` can be moved or destroyed while it runs. However the loop ends, the queue
 * is closed, the device is let go and then the flag is set.
 */
#include "daemon/audio_io/audio_worker.h"

#include "base/async/blocking.h"
#include "base/async/runtime.h"
#include "base/log.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::audio_io"};

/// Closing a stream waits for its sound server, and the end of a call must not hang with that.
constexpr Duration release_limit = 2s;

void run_stream(StreamDirection direction, Pcm pcm, AudioWorker::Serve serve, const AudioWorker::Frames& frames,
                const StopToken& stop) {
    name_this_thread(fmt::format("tarnvel-audio-{}", direction));
    logger.debug(fmt::format("{} stream playing", direction));
    // Linked to the outer stop but separate from it, so a step that returns false ends this loop
    // alone.
    const StopSource done{stop};
    const auto serve_once = [&]() -> Result<> {
        TRY_ASSIGN(const bool more, serve(pcm, frames));
        if (!more) {
            done.request();
        }
        return {};
    };
    try {
        if (const auto ran = pcm.run(done.token(), serve_once); !ran) {
            logger.warn(direction == StreamDirection::Input ? "capture stream reported an error"
                                                            : "playback stream reported an error",
                        {{"err", ran.error().chain()}});
        }
    } catch (...) {
        logger.warn("audio worker thread panicked", {{"err", current_exception_error()}});
    }
    frames.close();
    logger.debug(fmt::format("{} stream stopped", direction));
}

} // namespace

Result<AudioWorker> AudioWorker::start(StreamDirection direction, Pcm pcm, Serve serve) {
    AudioWorker worker(direction);
    try {
        worker.thread_ =
            std::thread([direction, device = std::move(pcm), step = std::move(serve), frames = worker.frames_,
                         stop = worker.stop_, released = worker.released_]() mutable {
                // `run_stream` takes the device by value, so it is already closed when the flag is
                // set.
                run_stream(direction, std::move(device), std::move(step), frames, stop.token());
                released.set();
            });
    } catch (const std::system_error&) {
        return fail(current_exception_error().context(fmt::format("spawn {} worker thread", direction)));
    }
    return worker;
}

AudioWorker::~AudioWorker() {
    // A worker that was moved from, or whose thread never started, has nothing to stop.
    if (!thread_.joinable()) {
        return;
    }
    stop_.request();
    if (released_.is_set()) {
        thread_.join();
    } else {
        // Destroying a joinable `std::thread` terminates the process, so the thread moves to the
        // pool and is joined there.
        submit_blocking([thread = std::move(thread_)]() mutable { thread.join(); });
    }
}

Task<> AudioWorker::close() const {
    // Closing the queue lets the speaker play the frames already in it; a stop would cut them off.
    if (direction_ == StreamDirection::Output) {
        frames_.close();
    } else {
        stop_.request();
    }
    return wait_any(released_, release_limit);
}

} // namespace tarnvel::daemon
