/*
 * Converts between clock times, Unix microseconds and RFC 3339 text. Both readers go through
 * `parse` and both writers through `format`, with a `SplitTime` between text and number. Each
 * public function then checks the range its own result can hold, since `SplitTime` reaches further
 * than 64-bit nanoseconds do.
 */
#include "base/timestamp.h"

#include "base/text.h"

#include <fmt/format.h>

namespace tarnvel {
namespace {

using namespace std::chrono;

/// Seconds and their fraction apart, so that every year from 0 to 9999 fits.
struct SplitTime {
    sys_seconds whole;
    // From 0 to just under one second, also before the epoch: half a second before it is -1 s and
    // 500 ms.
    nanoseconds fraction;
};

std::string format(SplitTime time) {
    // Rounds down, so that the time of day is not negative for dates before 1970.
    const auto midnight = floor<days>(time.whole);
    const year_month_day date{midnight};
    const hh_mm_ss clock{time.whole - midnight};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", int{date.year()},
                                   unsigned{date.month()}, unsigned{date.day()}, clock.hours().count(),
                                   clock.minutes().count(), clock.seconds().count(), time.fraction.count());
    // Nine digits are always written, then the zeros at the end go: ".500000000" becomes ".5". The
    // point stops the search, so zeros of the seconds are not touched.
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) {
        text.pop_back();
    }
    return text + 'Z';
}

/// Whether the text has digits where the pattern has "0", and the pattern's other characters elsewhere.
bool has_shape(std::string_view text, std::string_view pattern) {
    return std::ranges::equal(text, pattern, [](char c, char p) { return p == '0' ? c >= '0' && c <= '9' : c == p; });
}

// Call it only on text whose digits are already checked, as a failure would read as 0. Nine
// digits, the most asked for here, still fit 32 bits.
unsigned number_at(std::string_view text, size_t at, size_t size = 2) {
    return parse_integer<unsigned>(text.substr(at, size)).value_or(0);
}

std::optional<minutes> parse_offset(std::string_view text) {
    if (text == "Z" || text == "z") {
        return 0min;
    }
    // The shape is tested first, so the numbers are read only from text that is long enough.
    if (!(has_shape(text, "+00:00") || has_shape(text, "-00:00")) || number_at(text, 1) > 23 ||
        number_at(text, 4) > 59) {
        return std::nullopt;
    }
    const minutes offset{number_at(text, 1) * 60 + number_at(text, 4)};
    return text[0] == '-' ? -offset : offset;
}

std::optional<SplitTime> parse(std::string_view text) {
    // The shortest form is 19 characters and "Z". This length check has to come first, because the
    // tests after it index into the text.
    if (text.size() < 20 || !has_shape(text.substr(0, 10), "0000-00-00") ||
        !std::string_view("Tt").contains(text[10]) || !has_shape(text.substr(11, 8), "00:00:00")) {
        return std::nullopt;
    }
    // May hold a date that does not exist, such as 30 February; `ok()` below rejects it before it
    // is converted to days.
    const year_month_day date{year(static_cast<int>(number_at(text, 0, 4))), month(number_at(text, 5)),
                              day(number_at(text, 8))};
    const hours hour{number_at(text, 11)};
    const minutes minute{number_at(text, 14)};
    const seconds second{number_at(text, 17)};
    text.remove_prefix(19);

    nanoseconds fraction{};
    if (text.starts_with('.')) {
        // Takes the digits up to the first other character. When they run to the end of the text,
        // no offset is left and `parse_offset` refuses it.
        std::string digits(text.substr(1, text.find_first_not_of("0123456789", 1) - 1));
        if (digits.empty()) {
            return std::nullopt;
        }
        text.remove_prefix(1 + digits.size());
        // Pads or cuts to whole nanoseconds: "5" becomes "500000000", and digits past the ninth
        // are dropped.
        digits.resize(9, '0');
        fraction = nanoseconds(number_at(digits, 0, 9));
    }
    const auto offset = parse_offset(text);
    if (!offset || !date.ok() || hour > 23h || minute > 59min || second > 60s) {
        return std::nullopt;
    }
    // Unix time has no leap second; it counts as the last moment of its minute.
    return SplitTime{sys_days(date) + hour + minute + std::min(second, 59s) - *offset,
                     second == 60s ? 1s - 1ns : fraction};
}

} // namespace

Timestamp utc_now() {
    return system_clock::now();
}

// The cast cuts toward zero, as `rfc3339_to_us` does, so both treat times before the epoch alike.
int64_t to_unix_us(Timestamp time) {
    return time_point_cast<microseconds>(time).time_since_epoch().count();
}

std::string to_rfc3339(Timestamp time) {
    // Rounding down keeps the fraction from being negative, as `format` needs.
    return format({floor<seconds>(time), time - floor<seconds>(time)});
}

std::optional<std::string> us_to_rfc3339(int64_t unix_us) {
    const sys_time<microseconds> time{microseconds(unix_us)};
    if (time < sys_days(year(0) / 1 / 1) || time >= sys_days(year(10000) / 1 / 1)) {
        return std::nullopt;
    }
    return format({floor<seconds>(time), time - floor<seconds>(time)});
}

std::optional<int64_t> rfc3339_to_us(std::string_view text) {
    const auto time = parse(text);
    if (!time) {
        return std::nullopt;
    }
    // Toward zero, on either side of the epoch.
    const bool before_epoch = time->whole < sys_seconds();
    // The fraction counts forward from `whole`, so before the epoch rounding it up moves toward
    // zero: -1 s and .9999995 gives 0.
    return (time->whole + (before_epoch ? ceil<microseconds>(time->fraction) : floor<microseconds>(time->fraction)))
        .time_since_epoch()
        .count();
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
    const auto time = parse(text);
    // Checked before the sum below, which is in 64-bit nanoseconds and would overflow for years
    // far outside these.
    if (!time || time->whole < sys_days(1678y / 1 / 1) || time->whole >= sys_days(2262y / 1 / 1)) {
        return std::nullopt;
    }
    return time->whole + time->fraction;
}

} // namespace tarnvel
