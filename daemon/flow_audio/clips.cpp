#include "daemon/flow_audio/clips.h"

#include "daemon/flow/asset_store.h"
#include "flow/quoting.h"
#include "media-core/g711_wav.h"
#include "media-core/oscillator.h"
#include "media-core/pcm_wav.h"

#include <algorithm>

namespace tarnvel::daemon {
namespace {

/// A resampler's filter and its output grow with the ratio of its rates, so a header must not choose that freely.
constexpr uint32_t min_sample_rate = 1'000;
constexpr uint32_t max_sample_rate = 384'000;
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

Result<media::AudioClip> read_asset(const fs::path& version_dir, std::string_view asset_ref) {
    return with_context(read_clip(version_dir / asset_ref), "decoding cached flow asset {}",
                        flow::in_quotes(asset_ref));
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
    if (clip->sample_rate < min_sample_rate || clip->sample_rate > max_sample_rate) {
        return fail("unsupported sample rate {} Hz", clip->sample_rate);
    }
    return std::move(*clip);
}

Result<media::AudioClip> load_cached_asset(const fs::path& version_dir, const flow::Prompt& prompt) {
    const auto* recorded = std::get_if<flow::AudioPrompt>(&prompt);
    if (!recorded) {
        return fail("prompt has no pre-rendered audio; client text-to-speech is disabled for M1 (doc 48)");
    }
    TRY_ASSIGN(const fs::path path, asset_path(version_dir, recorded->audio));
    if (!is_asset_cached(version_dir, recorded->audio)) {
        return fail("flow asset {} is not cached at {}", flow::in_quotes(recorded->audio), path);
    }
    return read_asset(version_dir, recorded->audio);
}

Result<std::optional<std::string>> prepare_flow_clip(const fs::path& version_dir, std::string_view asset_ref) {
    if (!is_asset_cached(version_dir, asset_ref)) {
        return std::nullopt;
    }
    TRY_ASSIGN(const media::AudioClip clip, read_asset(version_dir, asset_ref));
    return media::to_float_wav(clip);
}

media::AudioClip message_beep() {
    constexpr uint32_t sample_rate = 8000;
    constexpr uint32_t length = 2400;
    constexpr uint32_t ramp = 80;
    constexpr uint32_t hertz = 1000;
    constexpr float amplitude = 0.4F;

    media::AudioClip beep{.sample_rate = sample_rate};
    for (uint32_t i = 0; i < length; ++i) {
        const float gain = static_cast<float>(std::min({i + 1, length - i, ramp})) / ramp;
        beep.samples.push_back(amplitude * gain * media::sine_at(i, hertz, sample_rate));
    }
    return beep;
}

} // namespace tarnvel::daemon
