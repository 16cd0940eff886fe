#pragma once

#include "base/async/queue.h"
#include "daemon/call_audio/local_audio.h"
#include "daemon/recording/call_recorder.h"
#include "sip/dtmf_digit.h"

namespace tarnvel::daemon {

/// Where the far end's keys go. They come as telephone events under the number that its latest description gives
/// them (`RtpDestination::key_payload_type`), and count from the description that brings them.
struct KeyDetection {
    /// A key that finds it full is dropped. It is closed when the call stops receiving.
    Queue<sip::DtmfDigit> digits;
};

/// What a call does with its sound besides carrying it. All of it is optional.
struct CallAudioOptions {
    /// At the call's `codec_rate`.
    std::shared_ptr<CallRecorder> recorder;
    /// Only a call with a recorder gives the notice.
    bool disclosure_notice = false;
    /// Gets each side's sound at the `codec_rate`, except while that side is muted or held. It is called on the media
    /// strand and must not wait.
    std::function<void(TranscriptChannel, std::span<const int16_t>)> tap;
    std::optional<KeyDetection> keys;
    /// Set when the first RTP packet arrives.
    std::optional<Flag> first_packet;
};

/// What any thread may change while a call runs. It takes effect at the next frame.
struct AudioSwitches {
    std::atomic<bool> muted = false;
    std::atomic<bool> held = false;
};

/// What the two directions of a call have in common.
struct AudioPath {
    /// Hands one side's sound to the recorder, at its `place` where it has one, and, unless it is silenced, to the
    /// tap.
    void observe(TranscriptChannel side, std::span<const int16_t> samples, bool silenced,
                 std::optional<StreamPlace> place = {}) const {
        if (options.recorder) {
            options.recorder->append(side, samples, place);
        }
        if (options.tap && !silenced) {
            options.tap(side, samples);
        }
    }

    uint32_t codec_rate;
    std::shared_ptr<LocalAudio> local;
    std::shared_ptr<const AudioSwitches> switches;
    CallAudioOptions options;
};

} // namespace tarnvel::daemon
