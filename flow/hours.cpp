/*
 * Judges an hours node at an instant, and checks such a node ahead of use. `hours_open_at` turns
 * the instant into the zone's local time, picks the ranges of a matching exception or else of the
 * weekday, and tests the time of day against them. `check_hours` runs the same parsers over the
 * whole node and adds the rule that a range opens before it closes. Times and dates stay text in
 * the node and are parsed anew at each use.
 */
#include "flow/hours.h"

#include "flow/quoting.h"
#include "flow/zones.h"

#include <algorithm>

namespace tarnvel::flow {
namespace {

using namespace std::chrono;
using enum HoursError::Kind;

template <class T>
using HoursResult = Result<T, HoursError>;

/// Monday first.
constexpr std::array weekdays{&WeeklySchedule::mon, &WeeklySchedule::tue, &WeeklySchedule::wed, &WeeklySchedule::thu,
                              &WeeklySchedule::fri, &WeeklySchedule::sat, &WeeklySchedule::sun};

/// Whether the text has a digit wherever the pattern has a 9, and the pattern's own character elsewhere.
bool has_form(std::string_view text, std::string_view pattern) {
    // `equal` compares the lengths as well, so "9:00" does not have the form "99:99".
    return std::ranges::equal(text, pattern,
                              [](char c, char wanted) { return wanted == '9' ? c >= '0' && c <= '9' : c == wanted; });
}

// Dereferences without a test, so the caller must first have matched these digits with `has_form`.
int number_at(std::string_view text, size_t start, size_t digits) {
    return *parse_integer<int>(text.substr(start, digits));
}

HoursResult<minutes> parse_clock_time(std::string_view text) {
    if (has_form(text, "99:99")) {
        const hours hour(number_at(text, 0, 2));
        const minutes minute(number_at(text, 3, 2));
        // Refuses 24:00, so the latest time a range can close is 23:59.
        if (hour < 24h && minute < 60min) {
            return hour + minute;
        }
    }
    return fail(HoursError{BadTime, fmt::format("time {} is not HH:MM", in_quotes(text))});
}

HoursResult<local_days> parse_calendar_date(std::string_view text) {
    // The sign is set aside for the pattern and applied to the year below, so "-0001-01-01" is
    // read as the year -1.
    const std::string_view digits = text.substr(text.starts_with('+') || text.starts_with('-') ? 1 : 0);
    if (has_form(digits, "9999-99-99")) {
        const year_month_day date = year((text.starts_with('-') ? -1 : 1) * number_at(digits, 0, 4)) /
                                    number_at(digits, 5, 2) / number_at(digits, 8, 2);
        // Refuses days that the calendar lacks, such as February 30, which still have the right
        // form.
        if (date.ok()) {
            return local_days(date);
        }
    }
    return fail(HoursError{BadDate, fmt::format("date {} is not YYYY-MM-DD", in_quotes(text))});
}

HoursResult<local_seconds> local_time_of(const node::Hours& node, Timestamp instant) {
    if (const auto time = local_time_in(node.timezone, floor<seconds>(instant))) {
        return *time;
    }
    return fail(HoursError{UnknownTimezone, fmt::format("unknown IANA timezone {}", in_quotes(node.timezone))});
}

HoursResult<HoursStatus> status_within(const std::vector<TimeRange>& ranges, seconds time_of_day) {
    for (const TimeRange& range : ranges) {
        TRY_ASSIGN(const minutes open, parse_clock_time(range.open));
        TRY_ASSIGN(const minutes close, parse_clock_time(range.close));
        // From 09:00 to 17:00, 16:59:59 is open and 17:00:00 is closed. Ranges after a match are
        // not parsed, so a malformed one fails only when no earlier range holds the time.
        if (open <= time_of_day && time_of_day < close) {
            return HoursStatus::Open;
        }
    }
    return HoursStatus::Closed;
}

HoursResult<void> check_time_ranges(const std::vector<TimeRange>& ranges) {
    for (const TimeRange& range : ranges) {
        TRY_ASSIGN(const minutes open, parse_clock_time(range.open));
        TRY_ASSIGN(const minutes close, parse_clock_time(range.close));
        // A range cannot run past midnight: 22:00 to 02:00 is refused here, and `status_within`
        // would find no time inside it.
        if (open >= close) {
            return fail(HoursError{RangeOrder, fmt::format("range open {} is not before close {}",
                                                           in_quotes(range.open), in_quotes(range.close))});
        }
    }
    return {};
}

} // namespace

Result<HoursStatus, HoursError> hours_open_at(const node::Hours& node, Timestamp instant) {
    TRY_ASSIGN(const local_seconds time, local_time_of(node, instant));
    const local_days today = floor<days>(time);
    for (const HoursException& exception : node.exceptions) {
        // Each date up to the matching one is parsed, so a malformed exception fails the lookup
        // even on days it was not meant for.
        TRY_ASSIGN(const local_days date, parse_calendar_date(exception.date));
        if (date == today) {
            return exception.closed ? HoursStatus::Closed : status_within(exception.ranges, time - today);
        }
    }
    // The ISO encoding runs from 1 for Monday to 7 for Sunday, so Wednesday, 3, takes index 2 of
    // `weekdays`.
    return status_within(node.schedule.*weekdays[weekday(today).iso_encoding() - 1], time - today);
}

Result<void, HoursError> check_hours(const node::Hours& node) {
    // Any instant serves, because only the zone's name is on trial and the time is dropped.
    TRY(local_time_of(node, Timestamp()));
    for (const auto day_of_week : weekdays) {
        TRY(check_time_ranges(node.schedule.*day_of_week));
    }
    for (const HoursException& exception : node.exceptions) {
        TRY(parse_calendar_date(exception.date));
        // Checked even when `closed` is set, although `hours_open_at` does not read the ranges
        // then.
        TRY(check_time_ranges(exception.ranges));
    }
    return {};
}

} // namespace tarnvel::flow
