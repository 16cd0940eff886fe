#pragma once

#include "base/async/clock.h"
#include "base/log.h"

#include <map>

namespace tarnvel {

/// How a line that others can cause is written.
///
/// What someone outside can send as often as they like (any local process at the API, the provider's address, which
/// UDP lets anyone forge, a caller that the provider relays, the far end of a call) is written at most once an
/// interval for each kind of line and each source, the first at once, each with the field `not_logged` that counts
/// those held back since the one before. So nobody outside can fill the log, one account's flood leaves another's
/// lines alone, and the user still learns how much came. A source is what the sender was admitted through (an
/// account, the API), never an address of their choosing, so the sources are few. Every value in such a line that the
/// other side chose is cut by `excerpt()`.
///
/// A call's or a line's own course (it rang, registered, was answered, ended) is written each time, in its own words:
/// a few lines for each call that the history keeps anyway, and for each registration that the line's own timer sends.
class ThrottledWarning {
public:
    static constexpr Duration default_interval = 1min;

    /// A `kind` such as "ignoring malformed Min-SE header {}: {}" is written with each `{}` filled, in order, by the
    /// values that `write` is given; one without values is written as it stands.
    ThrottledWarning(Logger logger, std::string kind, Duration interval = default_interval,
                     LogLevel level = LogLevel::Warn);

    template <class... Values>
    void write(LogFields fields = {}, const Values&... values) {
        if (const auto not_logged = admit()) {
            if constexpr (sizeof...(Values) == 0) {
                emit(kind_, fields, *not_logged);
            } else {
                emit(fmt::format(fmt::runtime(kind_), values...), fields, *not_logged);
            }
        }
    }

private:
    /// How many were held back since the last line written, unless this one is held back too.
    std::optional<uint64_t> admit();
    void emit(std::string_view text, LogFields fields, uint64_t not_logged) const;

    Logger logger_;
    std::string kind_;
    Duration interval_;
    LogLevel level_;
    std::optional<Instant> last_written_;
    uint64_t held_back_ = 0;
};

/// The lines of one source: a `ThrottledWarning` for each logger, level and kind, made at its first line. The kinds
/// are this code's own texts, so it holds a few. Used on one strand.
class ThrottledLog {
public:
    template <class... Values>
    void warn(Logger logger, std::string_view kind, LogFields fields = {}, const Values&... values) {
        of(logger, LogLevel::Warn, kind).write(fields, values...);
    }
    template <class... Values>
    void info(Logger logger, std::string_view kind, LogFields fields = {}, const Values&... values) {
        of(logger, LogLevel::Info, kind).write(fields, values...);
    }

    ThrottledWarning& of(Logger logger, LogLevel level, std::string_view kind);

private:
    std::map<std::tuple<std::string, LogLevel, std::string>, ThrottledWarning, std::less<>> lines_;
};

} // namespace tarnvel
