/*
 * Carries decoded frames from a caller that must not wait to a sound device that sets the pace.
 * `push` queues a frame; for a device period the worker calls `Playback`, which empties the queue,
 * resamples to the device's rate into the ring, takes one period out, adds the sidetone and
 * writes. The `Sidetone` is shared by the sink and the playback, so a key press reaches the
 * speaker without passing through the queue.
 */
#include "daemon/audio_io/output_sink.h"

#include "base/log.h"
#include "daemon/audio_io/open_stream.h"
#include "daemon/audio_io/output_ring.h"
#include "media-core/audio_error.h"
#include "media-core/resampler.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::audio_io"};

/// Fills the device's periods from the frames that have come so far.
class Playback {
public:
    // Needs a started stream, whose rate and sizes are settled. `rate_` must stay declared before
    // `ring_`, which is built from it.
    Playback(const Pcm& pcm, std::shared_ptr<Sidetone> sidetone)
        : rate_(pcm.sample_rate()),
          ring_(rate_),
          sidetone_(std::move(sidetone)),
          period_(pcm.period_samples()),
          silence_that_flushes_(pcm.buffer_samples() + pcm.period_samples()) {}

    /// Once the frames are closed, it goes on until it has played them, and the device has played them too.
    Result<bool> operator()(Pcm& pcm, const AudioWorker::Frames& frames) {
        while (const auto frame = frames.try_pop()) {
            accept(*frame);
        }
        // Judged before `take`, so the period with the last sound does not count as silence yet.
        // With a 1920-sample buffer and periods of 480, 2400 samples of silence must follow: the
        // fifth silent period returns false.
        const bool finished = frames.drained() && ring_.size() == 0;
        ring_.take(period_);
        if (sidetone_) {
            sidetone_->mix_into(period_);
        }
        // Voice and sidetone together may pass full scale, so the clamp has to follow the mix.
        for (float& sample : period_) {
            sample = std::clamp(sample, -1.0F, 1.0F);
        }
        TRY(pcm.write(period_));
        silence_written_ = finished ? silence_written_ + period_.size() : 0;
        return silence_written_ < silence_that_flushes_;
    }

private:
    void accept(const media::AudioFrame& frame) {
        // The rate is known only once a frame has come.
        if (!resampler_) {
            resampler_ = resampler_from(frame.sample_rate);
        }
        converted_.clear();
        // None of a packet's sound waits for the next one, whatever its length.
        auto done = resampler_->resample_chunk(frame.samples, converted_);
        if (done) {
            done = resampler_->flush(converted_);
        }
        if (!done) {
            logger.warn("resample failed — dropping frame", {{"err", diagnostic(media::AudioError{done.error()})}});
            return;
        }
        ring_.append(converted_);
    }

    media::StreamingResampler resampler_from(uint32_t rate) const {
        auto resampler = media::StreamingResampler::create(rate, rate_, rate / 100);
        if (!resampler) {
            logger.warn("could not build streaming resampler",
                        {{"err", diagnostic(media::AudioError{resampler.error()})}});
            // Equal rates ask for no conversion: the frames then play as if they had the device's
            // rate.
            resampler = media::StreamingResampler::create(rate_, rate_, 0);
        }
        return std::move(resampler).value();
    }

    uint32_t rate_;
    std::optional<media::StreamingResampler> resampler_;
    std::vector<float> converted_;
    OutputRing ring_;
    std::shared_ptr<Sidetone> sidetone_;
    std::vector<float> period_;
    /// The device's buffer holds this much after the last of the sound.
    size_t silence_that_flushes_;
    size_t silence_written_ = 0;
};

} // namespace

Result<OutputSink> OutputSink::open(const AudioSettings& settings) {
    TRY_ASSIGN(Pcm pcm, open_stream(StreamDirection::Output, settings.output_id));
    auto sidetone = settings.dtmf_sidetone ? std::make_shared<Sidetone>(pcm.sample_rate()) : nullptr;
    // Reads the sizes from `pcm`, so it must come before the move into the worker.
    Playback playback(pcm, sidetone);
    TRY_ASSIGN(AudioWorker worker, AudioWorker::start(StreamDirection::Output, std::move(pcm), std::move(playback)));
    return OutputSink(std::move(worker), std::move(sidetone));
}

void OutputSink::push(media::AudioFrame frame) {
    const PushResult result = worker_.frames().try_push(std::move(frame));
    if (result == PushResult::Full) {
        logger.debug("output queue full — dropping frame");
    } else if (result == PushResult::Closed && !std::exchange(loss_reported_, true)) {
        logger.warn("output sink closed — dropping frame");
    }
}

} // namespace tarnvel::daemon
