#pragma once

#include "base/error.h"
#include "media-core/audio.h"

#include <string_view>

namespace tarnvel::media {

/// Decodes a whole RIFF/WAVE file of 8- to 32-bit integer or 32-bit float samples, averaging its channels. The
/// clip's rate is the header's, unchecked.
Result<AudioClip> load_pcm_wav(std::string_view file);

/// The clip, which is smaller than 4 GiB, as a file of 32-bit float samples in the extensible form.
std::string to_float_wav(const AudioClip& clip);

} // namespace tarnvel::media
