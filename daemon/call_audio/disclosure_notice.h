#pragma once

#include <cstdint>
#include <span>

namespace tarnvel::daemon {

/// The two beeps that tell the far end that the call is being recorded.
class DisclosureNotice {
public:
    explicit DisclosureNotice(uint32_t sample_rate) : sample_rate_(sample_rate) {}

    /// Adds the next stretch of the notice, until it is over.
    void mix_into(std::span<int16_t> frame);

private:
    uint32_t sample_rate_;
    uint32_t position_ = 0;
};

} // namespace tarnvel::daemon
