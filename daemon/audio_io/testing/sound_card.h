#pragma once

#include "base/testing/process.h"
#include "base/testing/sandbox.h"
#include "media-core/audio.h"

namespace tarnvel::testing {

/// A private real-time sound card, and the only one that ALSA knows in this process while it lives. Its devices are
/// "default", "test_mic" and "test_speaker".
class SoundCard {
public:
    static constexpr uint32_t sample_rate = 48'000;

    SoundCard();
    SoundCard(const SoundCard&) = delete;
    SoundCard& operator=(const SoundCard&) = delete;
    ~SoundCard() { unplug(); }

    /// Adds to the ALSA configuration.
    void configure(std::string_view text) const;

    /// From now on the microphone picks up this tone, at half of full scale.
    void hum(int hertz);

    /// Starts to record the speaker, and returns once that is under way.
    void listen();
    /// Everything that the speaker has played since.
    std::vector<float> heard() const;

    void unplug();

private:
    std::vector<std::string> command(const std::string& verb, const fs::path& file = {}) const;

    TempDir dir_;
    ScopedEnv config_path_{"ALSA_CONFIG_PATH", dir_ / "asound.conf"};
    /// The sound server's client library would otherwise leave files in the user's home.
    ScopedEnv cookie_path_{"PULSE_COOKIE", dir_ / "cookie"};
    std::optional<Process> server_;
    std::optional<Process> speaking_;
    std::optional<Process> listening_;
};

} // namespace tarnvel::testing
