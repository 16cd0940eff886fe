#pragma once

#include "base/async/task_group.h"
#include "daemon/call_audio/audio_path.h"
#include "daemon/call_audio/call_codec.h"
#include "daemon/db/settings.h"
#include "sip/rtp/socket.h"

namespace tarnvel::daemon {

class Sidetone;

/// The running sound of one connected call. It runs on the strand of its RTP socket, sends wherever that socket
/// points, and may be controlled from any thread. A lost device or socket silences its direction and ends nothing.
class CallAudio {
public:
    /// Starts at once. A call that the user takes is made by `start_call_audio`.
    CallAudio(std::shared_ptr<sip::RtpSocket> socket, CallCodec codec, std::shared_ptr<LocalAudio> local,
              CallAudioOptions options, std::shared_ptr<Sidetone> sidetone = nullptr);

    /// The far end and the recording get silence from us.
    void set_muted(bool muted) { switches_->muted = muted; }
    /// Silence in both directions.
    void set_held(bool held) { switches_->held = held; }

    /// Lets the user hear a key, if the call has a sidetone.
    void start_sidetone(sip::DtmfDigit digit) const;

    /// Afterwards the recorder is complete, the options are released and the devices are free. It may be awaited
    /// more than once. Destroying the object stops the call's sound too, without waiting.
    Task<> stop() const { return tasks_.stop_and_join(); }

private:
    std::shared_ptr<AudioSwitches> switches_ = std::make_shared<AudioSwitches>();
    std::shared_ptr<Sidetone> sidetone_;
    TaskGroup tasks_;
};

/// Opens the user's devices and starts the call's sound on them. `abandon` ends only the opening, with an error.
/// After an error nothing runs, and hanging up is left to the caller.
Task<Result<std::unique_ptr<CallAudio>>> start_call_audio(std::shared_ptr<sip::RtpSocket> socket, sip::RemoteSdp media,
                                                          AudioSettings settings, CallAudioOptions options,
                                                          StopToken abandon);

} // namespace tarnvel::daemon
