#pragma once

#include "daemon/call_audio/audio_path.h"
#include "daemon/call_audio/call_codec.h"
#include "sip/rtp/socket.h"

namespace tarnvel::daemon {

/// Carries the far end's side of the call from the socket to our end. The far end is the stream that `FarEndSource`
/// follows, learnt anew only where the socket's destination, which follows the far end's descriptions, names another
/// address. Ends with the stop or an error of the socket, never because of a packet. The path outlives it.
/// `clock_rate` is that of the RTP timestamps.
Task<> receive_audio_loop(const AudioPath& path, CallDecoder decoder, PayloadTypes types, uint32_t clock_rate,
                          std::shared_ptr<sip::RtpSocket> socket, StopToken stop);

} // namespace tarnvel::daemon
