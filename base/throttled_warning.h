#pragma once

#include "base/async/clock.h"
#include "base/log.h"

namespace tarnvel {

/// A warning about what others send, which they may send as fast as they like: it is written at most once an
/// interval, the first at once, each with the field `not_logged` that counts those held back since the one before.
/// So nobody outside can fill the log, and the user still learns how much came. Used on one strand.
class ThrottledWarning {
public:
    static constexpr Duration default_interval = 1min;

    ThrottledWarning(Logger logger, std::string message, Duration interval = default_interval);

    void write(LogFields fields);

private:
    Logger logger_;
    std::string message_;
    Duration interval_;
    std::optional<Instant> last_written_;
    uint64_t held_back_ = 0;
};

} // namespace tarnvel
