#pragma once

#include "daemon/recording/call_recorder.h"

namespace tarnvel::daemon {

/// Keeps the far end's sound to real time on its way to the speaker. A burst or a fast clock may put it ahead of our
/// clock by the network's jitter, and what would put it further is not played: the speaker would otherwise hold it in
/// front of what the far end says next, and later cut that instead. A pause earns no credit. The recording and the
/// transcript keep their own account, and lose nothing to this.
class FarEndPace {
public:
    explicit FarEndPace(uint32_t sample_rate) : sample_rate_(sample_rate) {}

    /// Whether this many samples, which have come now, are to be played.
    bool admits(size_t samples, Instant now);

private:
    size_t samples_in(Duration duration) const;

    uint32_t sample_rate_;
    std::optional<Instant> start_;
    /// Where the sound played so far ends, on our clock from `start_`.
    size_t played_ = 0;
};

} // namespace tarnvel::daemon
