/*
 * Opens a microphone and starts a worker whose step cuts whatever the device delivers into 20 ms
 * frames.
 */
#include "daemon/audio_io/input_source.h"

#include "base/log.h"
#include "daemon/audio_io/open_stream.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::audio_io"};

/// Cuts the device's periods into frames.
class Capture {
public:
    Result<bool> operator()(Pcm& pcm, const AudioWorker::Frames& frames) {
        TRY(pcm.read(pending_));
        const ptrdiff_t length = pcm.sample_rate() / media::frames_per_second;
        // At 48000 Hz a frame is 960 samples. A read of 1024 gives one frame and leaves 64 in
        // `pending_` for the next.
        while (std::ssize(pending_) >= length) {
            const auto end = pending_.begin() + length;
            // A full queue loses the newest frame, which is erased all the same, so a slow reader
            // does not make `pending_` grow.
            if (frames.try_push({{pending_.begin(), end}, pcm.sample_rate()}) == PushResult::Full) {
                logger.debug("input consumer slow — dropping frame");
            }
            pending_.erase(pending_.begin(), end);
        }
        return true;
    }

private:
    std::vector<float> pending_;
};

} // namespace

Result<InputSource> InputSource::open(const AudioSettings& settings) {
    TRY_ASSIGN(Pcm pcm, open_stream(StreamDirection::Input, settings.input_id));
    TRY_ASSIGN(AudioWorker worker, AudioWorker::start(StreamDirection::Input, std::move(pcm), Capture{}));
    return InputSource(std::move(worker));
}

} // namespace tarnvel::daemon
