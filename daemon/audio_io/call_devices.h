#pragma once

#include "daemon/audio_io/input_source.h"
#include "daemon/audio_io/output_sink.h"

namespace tarnvel::daemon {

/// The microphone and the speaker of one call. Dropping them releases them in the background.
struct CallDevices {
    /// Releases both, and waits for that.
    Task<> close() const;

    InputSource input;
    OutputSink output;
};

/// Opens both on the blocking pool, or neither: the error is "open input device" or "open output device" over its
/// cause. The stop ends the wait at once with an error, and what still opens after that is released again.
Task<Result<CallDevices>> open_call_devices(AudioSettings settings, StopToken stop);

} // namespace tarnvel::daemon
