/*
 * Cuts our end's sound into frames at the codec's rate and queues them, encoded, for the RTP
 * sender. Each frame is silenced or given the notice as the call requires, then observed, then
 * encoded. The cutter and the notice outlast a single sound, since both carry over from one to the
 * next.
 */
#include "daemon/call_audio/send_loop.h"

#include "base/log.h"
#include "base/scope_exit.h"
#include "daemon/call_audio/disclosure_notice.h"
#include "daemon/call_audio/frame_cutter.h"
#include "media-core/audio_error.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::call_audio"};

constexpr uint64_t packets_per_progress_line = 500;

/// Makes the frame what the far end is to hear. The notice is owed to them also while we are muted.
void prepare(std::span<int16_t> frame, const AudioPath& path, DisclosureNotice& notice) {
    // Silence first, then the notice, then the observers: another order would mute the notice or
    // keep it from the recording.
    const bool silenced = path.switches->muted || path.switches->held;
    if (silenced) {
        std::ranges::fill(frame, 0);
    }
    if (path.options.recorder && path.options.disclosure_notice) {
        notice.mix_into(frame);
    }
    path.observe(TranscriptChannel::Local, frame, silenced);
}

} // namespace

Task<> send_audio_loop(const AudioPath& path, CallEncoder encoder, sip::RtpPayloadQueue packets, StopToken stop) {
    // Covers each way out, the return inside the loop too.
    const ScopeExit close_queue([&] { packets.close(); });
    FrameCutter cutter(path.codec_rate);
    DisclosureNotice notice(path.codec_rate);
    uint64_t queued = 0;
    while (const auto sound = co_await path.local->next_frame(stop)) {
        if (const auto added = cutter.add(*sound); !added) {
            logger.warn("resample to codec rate failed — dropping frame",
                        {{"err", diagnostic(media::AudioError{added.error()})}, {"codec_rate", path.codec_rate}});
        }
        // What is short of a frame waits for the next sound: at 8,000 Hz, 240 samples give one
        // frame of 160, and the other 80 begin the next.
        for (auto frame = cutter.next_frame(); !frame.empty() && !stop.requested(); frame = cutter.next_frame()) {
            prepare(frame, path, notice);
            auto payload = encoder.encode(frame);
            if (!payload) {
                logger.warn("encode failed — dropping frame",
                            {{"err", diagnostic(media::AudioError{payload.error()})}});
            } else if (!co_await packets.push(std::move(*payload))) {
                // The queue is closed, so no later frame could be sent.
                co_return;
            } else if (++queued % packets_per_progress_line == 0) {
                logger.debug(fmt::format("encoded {} audio packets", queued));
            }
        }
    }
    logger.debug(fmt::format("encode loop exited after {} packets", queued));
}

} // namespace tarnvel::daemon
