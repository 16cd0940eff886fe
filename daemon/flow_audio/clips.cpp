/*
 * Supplies the sounds of a flow call: recordings decoded from the cache, the same recordings
 * re-encoded as WAV, and a generated beep. Both cache readers look for the file before decoding,
 * so that an absent recording is told apart from a damaged one.
 */
#include "daemon/flow_audio/clips.h"

#include "daemon/flow/asset_store.h"
#include "flow/quoting.h"
#include "media-core/oscillator.h"
#include "media-core/pcm_wav.h"

#include <algorithm>

namespace tarnvel::daemon {

Result<media::AudioClip> load_cached_asset(const fs::path& version_dir, const flow::Prompt& prompt) {
    const auto* recorded = std::get_if<flow::AudioPrompt>(&prompt);
    if (!recorded) {
        return fail("prompt has no pre-rendered audio; client text-to-speech is disabled for M1 (doc 48)");
    }
    TRY_ASSIGN(const fs::path path, asset_path(version_dir, recorded->audio));
    if (!is_asset_cached(version_dir, recorded->audio)) {
        return fail("flow asset {} is not cached at {}", flow::in_quotes(recorded->audio), path);
    }
    return read_cached_clip(version_dir, recorded->audio);
}

Result<std::optional<std::string>> prepare_flow_clip(const fs::path& version_dir, std::string_view asset_ref) {
    // A malformed reference also counts as not cached, so it gives nothing here, not an error.
    if (!is_asset_cached(version_dir, asset_ref)) {
        return std::nullopt;
    }
    TRY_ASSIGN(const media::AudioClip clip, read_cached_clip(version_dir, asset_ref));
    // G.711 and linear files alike leave as float WAV, at the clip's own rate.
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
        // The gain climbs from 1/80 to 1 over the first 80 samples (10 ms) and falls back to 1/80
        // at sample 2399, which avoids clicks at the edges. The cast matters: integer division
        // would give 0 during both ramps.
        const float gain = static_cast<float>(std::min({i + 1, length - i, ramp})) / ramp;
        beep.samples.push_back(amplitude * gain * media::sine_at(i, hertz, sample_rate));
    }
    return beep;
}

} // namespace tarnvel::daemon
