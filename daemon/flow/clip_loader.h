#pragma once

#include "base/files.h"
#include "flow/document.h"
#include "media-core/audio.h"

/// The one judge of a prompt's recording. A clip that this loader refuses is one that no call can play, so the flow
/// views, the armed-line check, the clip download and the call itself all ask it, and never disagree. Blocks.
namespace tarnvel::daemon {

/// A G.711 or linear WAV file as a mono clip at its own rate.
Result<media::AudioClip> decode_flow_clip(std::string_view file);

/// The cached recording of the reference, decoded.
Result<media::AudioClip> read_cached_clip(const fs::path& version_dir, std::string_view asset_ref);

/// True when the loader refused the file for what it holds; false when the disk failed us.
bool is_refused_clip(const Error& error);

struct UnplayableAsset {
    std::string asset_ref;
    Error error;
};

/// The flow's cached recordings that cannot be played, sorted. One that is not cached is not among them.
std::vector<UnplayableAsset> unplayable_assets(const fs::path& version_dir, const flow::Flow& flow);

} // namespace tarnvel::daemon
