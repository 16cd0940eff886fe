#pragma once

#include "base/async/stop.h"
#include "media-core/audio.h"

namespace tarnvel::daemon {

/// Our end of a call's sound: the user's devices, or a flow. Used on the call's media strand only.
class LocalAudio {
public:
    virtual ~LocalAudio() = default;

    /// What the far end is to hear next. Frames may have any length and rate, and their arrival paces the RTP that
    /// is sent. Nothing once there will be no more, or the stop is requested.
    virtual Task<std::optional<media::AudioFrame>> next_frame(StopToken stop) = 0;
    /// What the far end said, at the codec's rate. Never waits.
    virtual void play(media::AudioFrame frame) = 0;
    /// Awaited once, after the last use of the other two.
    virtual Task<> close() = 0;
};

} // namespace tarnvel::daemon
