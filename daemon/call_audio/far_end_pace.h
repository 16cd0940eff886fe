#pragma once

#include "daemon/recording/call_recorder.h"

namespace tarnvel::daemon {

/// Keeps the far end's sound to real time on its way to the speaker, by the places that its timestamps give it. A
/// burst or a fast clock may put it ahead of our clock by the network's jitter, and what would put it further is not
/// played: the speaker would otherwise hold it in front of what the far end says next, and later cut that instead. A
/// pause earns no credit. What comes late for its place by up to the jitter is played, and the speaker waits for it
/// from then on; what comes later still, after a spike of the network's, is not: the words that follow it come on
/// time, and would otherwise wait behind it. The recording and the transcript keep their own account, and lose
/// nothing to this.
class FarEndPace {
public:
    /// Once a chunk has come too late, those after it are played only when they are this close to their place, or
    /// come this close to their pace after the one before: the burst that made up for the delay is over, and what
    /// is late then stays late, as when the network has become slower for good...
    static constexpr Duration on_time = 15ms;
    /// ...or when none has been.
    static constexpr Duration longest_catch_up = 200ms;

    explicit FarEndPace(uint32_t sample_rate) : sample_rate_(sample_rate) {}

    /// Whether this many samples, which have come now, are to be played.
    bool admits(size_t samples, StreamPlace place, Instant now);

private:
    int64_t samples_in(Duration duration) const;

    uint32_t sample_rate_;
    std::optional<Instant> start_;
    /// Where the sound played so far ends, on our clock from `start_`.
    int64_t played_ = 0;
    /// Where on that clock the stream's position 0 is played.
    std::optional<int64_t> anchor_;
    /// Since a chunk came too late for its place.
    std::optional<Instant> catching_up_;
    /// The last chunk that was not played since: when it came, and its place.
    Instant last_arrival_;
    int64_t last_position_ = 0;
};

} // namespace tarnvel::daemon
