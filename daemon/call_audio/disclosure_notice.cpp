#include "daemon/call_audio/disclosure_notice.h"

#include "media-core/oscillator.h"

namespace tarnvel::daemon {
namespace {

constexpr uint32_t pitch_hertz = 1400;
constexpr float peak = 0.3F * INT16_MAX;
/// Also the pause between the two.
constexpr uint32_t beep_ms = 180;
constexpr uint32_t ramp_ms = 5;

} // namespace

void DisclosureNotice::mix_into(std::span<int16_t> frame) {
    const uint32_t beep = sample_rate_ * beep_ms / 1000;
    const uint32_t ramp = sample_rate_ * ramp_ms / 1000;
    for (int16_t& sample : frame.first(std::min<size_t>(frame.size(), (3 * beep) - position_))) {
        if (const uint32_t in_beep = position_ % (2 * beep); in_beep < beep) {
            const float tone =
                media::sine_at(position_, pitch_hertz, sample_rate_) * media::fade_at(in_beep, beep, ramp) * peak;
            sample = static_cast<int16_t>(std::clamp(sample + static_cast<int>(tone), INT16_MIN, INT16_MAX));
        }
        ++position_;
    }
}

} // namespace tarnvel::daemon
