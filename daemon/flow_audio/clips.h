#pragma once

#include "base/files.h"
#include "flow/document.h"
#include "media-core/audio.h"

namespace tarnvel::daemon {

/// A G.711 or linear WAV file as a mono clip at its own rate. A rate that no recording has is refused.
Result<media::AudioClip> decode_flow_clip(std::string_view file);

/// The prompt's recording, from the cache. Blocks.
Result<media::AudioClip> load_cached_asset(const fs::path& version_dir, const flow::Prompt& prompt);

/// A cached recording as a WAV file that a browser can play; nothing when it is not cached. Blocks.
Result<std::optional<std::string>> prepare_flow_clip(const fs::path& version_dir, std::string_view asset_ref);

/// What tells a caller to begin their message.
media::AudioClip message_beep();

} // namespace tarnvel::daemon
