#include "daemon/audio_io/output_sink.h"

#include "base/log.h"
#include "daemon/audio_io/open_stream.h"
#include "daemon/audio_io/output_ring.h"
#include "media-core/resampler.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::audio_io"};

/// Fills the device's periods from the frames that have come so far.
class Playback {
public:
    Playback(const Pcm& pcm, std::shared_ptr<Sidetone> sidetone)
        : rate_(pcm.sample_rate()), ring_(rate_), sidetone_(std::move(sidetone)), period_(pcm.period_samples()) {}

    Result<> operator()(Pcm& pcm, const AudioWorker::Frames& frames) {
        while (const auto frame = frames.try_pop()) {
            accept(*frame);
        }
        ring_.take(period_);
        if (sidetone_) {
            sidetone_->mix_into(period_);
        }
        for (float& sample : period_) {
            sample = std::clamp(sample, -1.0F, 1.0F);
        }
        return pcm.write(period_);
    }

private:
    void accept(const media::AudioFrame& frame) {
        if (!resampler_) {
            resampler_ = resampler_from(frame.sample_rate);
        }
        converted_.clear();
        if (const auto done = resampler_->resample_chunk(frame.samples, converted_); !done) {
            logger.warn("resample failed — dropping frame", {{"err", done.error()}});
            return;
        }
        ring_.append(converted_);
    }

    media::StreamingResampler resampler_from(uint32_t rate) const {
        // Packets are multiples of 10 ms, so with this chunk none of their sound waits for the next packet.
        auto resampler = media::StreamingResampler::create(rate, rate_, rate / 100);
        if (!resampler) {
            logger.warn("could not build streaming resampler", {{"err", resampler.error()}});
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
};

} // namespace

Result<OutputSink> OutputSink::open(const AudioSettings& settings) {
    TRY_ASSIGN(Pcm pcm, open_stream(StreamDirection::Output, settings.output_id));
    auto sidetone = settings.dtmf_sidetone ? std::make_shared<Sidetone>(pcm.sample_rate()) : nullptr;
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
