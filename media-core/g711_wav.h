#pragma once

#include "base/error.h"
#include "media-core/audio.h"

#include <optional>
#include <string_view>

namespace tarnvel::media {

/// Decodes a whole RIFF/WAVE file whose samples are G.711, averaging its channels. Nothing when the bytes are any
/// other kind of file. The clip's rate is the header's, unchecked.
Result<std::optional<AudioClip>> load_g711_wav(std::string_view file);

} // namespace tarnvel::media
