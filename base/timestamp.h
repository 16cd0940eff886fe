#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvel {

using namespace std::chrono_literals;

/// A moment on the wall clock. Waits and time-outs use `Instant` (base/async/clock.h) instead.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;
/// The same to the microsecond, as stored times are kept: it holds every year from -9999 to 9999.
using TimestampUs = std::chrono::sys_time<std::chrono::microseconds>;

Timestamp utc_now();
int64_t to_unix_us(Timestamp time);

/// RFC 3339 in UTC, with only the significant digits of the fraction: "2025-03-01T12:00:00.5Z".
std::string to_rfc3339(Timestamp time);
/// The same for Unix microseconds; nothing when the year is outside 0 to 9999.
std::optional<std::string> us_to_rfc3339(int64_t unix_us);

/// Reads RFC 3339 with any offset; date and time are joined by "T", never by a blank. Digits beyond the
/// microsecond are dropped.
std::optional<int64_t> rfc3339_to_us(std::string_view text);
/// The same to the nanosecond, for the years 1678 to 2261 that a `Timestamp` can hold.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

} // namespace tarnvel
