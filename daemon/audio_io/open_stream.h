#pragma once

#include "daemon/audio_io/pcm.h"

namespace tarnvel::daemon {

/// A started stream on the saved device, or on the default one when none is saved or the saved one is gone. Blocks.
Result<Pcm> open_stream(StreamDirection direction, const std::optional<std::string>& saved_id);

} // namespace tarnvel::daemon
