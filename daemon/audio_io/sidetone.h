#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace tarnvel::daemon {

/// The short two-tone beep that the user hears for each key that is sent.
class Sidetone {
public:
    explicit Sidetone(uint32_t sample_rate) : sample_rate_(sample_rate) {}

    /// Starts the tone of an RFC 4733 event code (0 to 15), cutting one that still sounds. From any thread.
    void start(uint8_t event_code) { requested_ = event_code; }

    /// Adds the next stretch of the tone, if there is one. From the speaker's thread only.
    void mix_into(std::span<float> samples);

private:
    static constexpr uint8_t no_key = 0xFF;

    uint32_t sample_rate_;
    std::atomic<uint8_t> requested_ = no_key;
    uint8_t key_ = 0;
    uint32_t remaining_ = 0;
};

} // namespace tarnvel::daemon
