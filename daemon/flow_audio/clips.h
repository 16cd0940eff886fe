#pragma once

#include "daemon/flow/clip_loader.h"

namespace tarnvel::daemon {

/// The prompt's recording, from the cache. Blocks.
Result<media::AudioClip> load_cached_asset(const fs::path& version_dir, const flow::Prompt& prompt);

/// A cached recording as a WAV file that a browser can play; nothing when it is not cached. Blocks.
Result<std::optional<std::string>> prepare_flow_clip(const fs::path& version_dir, std::string_view asset_ref);

/// What tells a caller to begin their message.
media::AudioClip message_beep();

} // namespace tarnvel::daemon
