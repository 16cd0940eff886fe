#include "daemon/flow/clip_loader.h"

#include "daemon/flow/asset_store.h"
#include "flow/quoting.h"
#include "media-core/g711_wav.h"
#include "media-core/pcm_wav.h"

namespace tarnvel::daemon {
namespace {

/// A resampler's filter and its output grow with the ratio of its rates, so a header must not choose that freely.
/// Below one sample a frame the send loop gets no samples at all, and nothing needs resampling.
constexpr uint32_t min_sample_rate = 1'000;
constexpr uint32_t max_sample_rate = 384'000;
constexpr uint32_t silent_below = media::frames_per_second;
/// Over two hours of G.711.
constexpr size_t max_file_bytes = 64 << 20;

Result<media::AudioClip> read_clip(const fs::path& path) {
    TRY_ASSIGN(File file, File::open(path));
    TRY_ASSIGN(const uint64_t size, file.size());
    if (size > max_file_bytes) {
        return fail("the file is larger than {} bytes", max_file_bytes);
    }
    TRY_ASSIGN(const std::string bytes, file.read(size));
    return decode_flow_clip(bytes);
}

bool is_playable_rate(uint32_t rate) {
    return rate < silent_below || (rate >= min_sample_rate && rate <= max_sample_rate);
}

} // namespace

Result<media::AudioClip> decode_flow_clip(std::string_view file) {
    TRY_ASSIGN(std::optional<media::AudioClip> clip, media::load_g711_wav(file));
    if (!clip) {
        auto linear = media::load_pcm_wav(file);
        if (!linear) {
            return fail("read WAV: {}", linear.error());
        }
        clip = std::move(*linear);
    }
    if (!is_playable_rate(clip->sample_rate)) {
        return fail("unsupported sample rate {} Hz", clip->sample_rate);
    }
    return std::move(*clip);
}

Result<media::AudioClip> read_cached_clip(const fs::path& version_dir, std::string_view asset_ref) {
    TRY_ASSIGN(const fs::path path, asset_path(version_dir, asset_ref));
    return with_context(read_clip(path), "decoding cached flow asset {}", flow::in_quotes(asset_ref));
}

bool is_refused_clip(const Error& error) {
    // Only the file system's failures carry an operating-system error.
    return !error.code();
}

std::vector<UnplayableAsset> unplayable_assets(const fs::path& version_dir, const flow::Flow& flow) {
    std::vector<UnplayableAsset> unplayable;
    for (std::string& asset_ref : flow_asset_refs(flow)) {
        if (!is_asset_cached(version_dir, asset_ref)) {
            continue;
        }
        if (auto clip = read_cached_clip(version_dir, asset_ref); !clip) {
            unplayable.push_back({std::move(asset_ref), std::move(clip).error()});
        }
    }
    return unplayable;
}

} // namespace tarnvel::daemon
