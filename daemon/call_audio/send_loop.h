#pragma once

#include "daemon/call_audio/audio_path.h"
#include "daemon/call_audio/call_codec.h"
#include "sip/rtp/sender.h"

namespace tarnvel::daemon {

/// Carries our side of the call to the RTP sender, at the pace of its frames. Ends with the stop, the frames or the
/// queue, and closes the queue. The path outlives it.
Task<> send_audio_loop(const AudioPath& path, CallEncoder encoder, sip::RtpPayloadQueue packets, StopToken stop);

} // namespace tarnvel::daemon
