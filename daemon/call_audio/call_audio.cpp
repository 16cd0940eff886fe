/*
 * Opens a call's codec and devices and runs its sound as one task with three loops inside. The
 * send loop fills a packet queue that the RTP sender empties, and the receive loop runs beside
 * them on the socket's executor. A stop request goes to the send and receive loops, and the local
 * devices are closed after the loops have ended.
 */
#include "daemon/call_audio/call_audio.h"

#include "base/log.h"
#include "daemon/call_audio/device_audio.h"
#include "daemon/call_audio/receive_loop.h"
#include "daemon/call_audio/send_loop.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::call_audio"};

Task<> carry_audio(std::shared_ptr<sip::RtpSocket> socket, CallCodec codec, AudioPath path, StopToken stop) {
    TaskGroup loops(socket->executor());
    const sip::RtpPayloadQueue packets(sip::rtp_payload_queue_capacity);
    loops.spawn("send loop", send_audio_loop(path, std::move(codec.encoder), packets, stop));
    // The sender ends after the send loop, whose last frames it still takes.
    loops.spawn("RTP sender", sip::rtp_sender_task(sip::RtpSender(socket, codec.negotiated), packets, {}));
    loops.spawn("receive loop", receive_audio_loop(path, std::move(codec.decoder), codec.received,
                                                   codec.negotiated.clock_rate(), socket, stop));
    co_await loops.join();
    // Both audio loops use the local end through their path, so it may close only after the join.
    co_await path.local->close();
}

// An opening that was abandoned is expected to fail, so that is not logged; the caller gets the
// error either way.
std::unexpected<Error> failed_start(const Error& error, const StopToken& abandon) {
    if (!abandon.requested()) {
        logger.warn("could not open call audio — hanging up the call", {{"err", error.chain()}});
    }
    return fail(error);
}

} // namespace

CallAudio::CallAudio(std::shared_ptr<sip::RtpSocket> socket, CallCodec codec, std::shared_ptr<LocalAudio> local,
                     CallAudioOptions options, std::shared_ptr<Sidetone> sidetone)
    : sidetone_(std::move(sidetone)), tasks_(socket->executor()) {
    // The rate is read before the next line moves the codec away. The switches are shared, so
    // muting and holding reach the loops while they run.
    AudioPath path{codec_rate(codec.negotiated), std::move(local), switches_, std::move(options)};
    tasks_.spawn("call audio", carry_audio(std::move(socket), std::move(codec), std::move(path), tasks_.stop_token()));
}

void CallAudio::start_sidetone(sip::DtmfDigit digit) const {
    if (sidetone_) {
        sidetone_->start(digit.code());
    }
}

Task<Result<std::unique_ptr<CallAudio>>> start_call_audio(std::shared_ptr<sip::RtpSocket> socket, sip::RemoteSdp media,
                                                          AudioSettings settings, CallAudioOptions options,
                                                          StopToken abandon) {
    auto codec = CallCodec::create(media);
    if (!codec) {
        co_return failed_start(codec.error(), abandon);
    }
    auto devices = co_await open_call_devices(std::move(settings), abandon);
    if (!devices) {
        co_return failed_start(devices.error(), abandon);
    }
    logger.info("starting call audio",
                {{"codec", diagnostic(codec->negotiated)}, {"remote_addr", socket->destination().to_string()}});
    // Taken before the devices are moved from, because the arguments below are evaluated in no
    // fixed order.
    auto sidetone = devices->output.sidetone();
    co_return std::make_unique<CallAudio>(std::move(socket), std::move(*codec),
                                          std::make_shared<DeviceAudio>(std::move(*devices)), std::move(options),
                                          std::move(sidetone));
}

} // namespace tarnvel::daemon
