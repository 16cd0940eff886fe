#pragma once

#include "base/async/clock.h"
#include "base/log.h"

namespace tarnvel {

/// A line about what others send, which they may send as fast as they like: it is written at most once an interval,
/// the first at once, each with the field `not_logged` that counts those held back since the one before. So nobody
/// outside can fill the log, and the user still learns how much came. Used on one strand.
///
/// The rule for every WARN and INFO line that a request or an answer from outside can cause, however far its sender
/// has been admitted (any local process, the provider's address, which UDP lets anyone forge, a caller that the
/// provider relays, the far end of a call): it goes through one of these, one for each kind of line, and every value
/// in it that the other side chose is cut by `excerpt()`. Only the lines of a call's own course (it rang, it was
/// answered, it ended), a few for each call that the history keeps anyway, are written each time.
class ThrottledWarning {
public:
    static constexpr Duration default_interval = 1min;

    ThrottledWarning(Logger logger, std::string message, Duration interval = default_interval,
                     LogLevel level = LogLevel::Warn);

    void write(LogFields fields);

private:
    Logger logger_;
    std::string message_;
    Duration interval_;
    LogLevel level_;
    std::optional<Instant> last_written_;
    uint64_t held_back_ = 0;
};

/// The same for code that keeps nothing between the requests that cause its lines: one `ThrottledWarning` in the
/// process for each logger and message. Safe on any thread.
void throttled_warn(Logger logger, std::string_view message, LogFields fields = {});
void throttled_info(Logger logger, std::string_view message, LogFields fields = {});

} // namespace tarnvel
