/*
 * Pins when an hours node counts as open and the words in which a bad zone, time or date is
 * refused. Nodes are built from YAML through the reader, which leaves times and dates unchecked,
 * so malformed ones get as far as `check_hours`. `expect_statuses` first requires a node to pass
 * that check and then asks `hours_open_at` about instants in UTC. The weekday, date and time that
 * decide are those of the node's own zone.
 */
#include "flow/hours.h"
#include "flow/testing/documents.h"

#include <gmock/gmock.h>

namespace tarnvel::flow {
namespace {

using namespace testing;
using enum HoursStatus;

// The schedule and the exceptions are spliced in as flow-style YAML. The zone is quoted so that an
// empty name is still read as a string and not as null.
node::Hours hours_of(std::string_view zone, std::string_view schedule, std::string_view exceptions = "") {
    const Flow flow = flow_of(fmt::format("a: {{kind: hours, timezone: '{}', schedule: {{{}}}, exceptions: [{}]}}",
                                          zone, schedule, exceptions));
    // This copies the node out, since `flow` ends with the function.
    return std::get<node::Hours>(flow.nodes.at("a"));
}

void expect_statuses(const node::Hours& hours, std::initializer_list<std::pair<const char*, HoursStatus>> cases) {
    must(check_hours(hours));
    for (const auto& [time, status] : cases) {
        EXPECT_EQ(must(hours_open_at(hours, must(parse_rfc3339(time)))), status) << time;
    }
}

// The day is a Monday. 16:59:59.999 is still open and 17:00 is not. As 24:00 is refused as a time,
// a range can end at 23:59 at the latest, which leaves the last minute of the day closed.
TEST(Hours, ARangeHoldsItsOpeningButNotItsClosingTime) {
    expect_statuses(hours_of("UTC", "mon: [{open: '09:00', close: '17:00'}, {open: '20:00', close: '23:59'}]"),
                    {{"2024-01-01T08:59:59.999Z", Closed},
                     {"2024-01-01T09:00:00Z", Open},
                     {"2024-01-01T16:59:59.999Z", Open},
                     {"2024-01-01T17:00:00Z", Closed},
                     {"2024-01-01T21:00:00Z", Open},
                     {"2024-01-01T23:59:30Z", Closed}});
}

TEST(Hours, EachWeekdayHasItsOwnRanges) {
    const std::array days{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    // A Monday, so that adding `day` days lands on the weekday `days[day]`.
    const Timestamp monday = must(parse_rfc3339("2024-01-01T12:00:00Z"));
    for (size_t open = 0; open < days.size(); ++open) {
        const auto hours = hours_of("Etc/UTC", fmt::format("{}: [{{open: '00:00', close: '23:59'}}]", days[open]));
        for (size_t day = 0; day < days.size(); ++day) {
            EXPECT_EQ(must(hours_open_at(hours, monday + std::chrono::days(day))) == Open, day == open);
        }
    }
}

// Berlin is one hour ahead of UTC in winter and two in summer. On 31 March, 00:59:59Z is 01:59:59
// there and the next second is 03:00, so the range from 02:00 is jumped over. On 27 October, both
// 00:30Z and 01:30Z are 02:30.
TEST(Hours, FollowTheClocksAcrossDaylightSavingChanges) {
    expect_statuses(
        hours_of("Europe/Berlin", "sun: [{open: '02:00', close: '03:00'}], mon: [{open: '09:00', close: '10:00'}]"),
        {{"2024-03-25T08:30:00Z", Open},
         // The hour that is skipped never opens.
         {"2024-03-31T00:59:59Z", Closed},
         {"2024-03-31T01:00:00Z", Closed},
         {"2024-04-01T07:30:00Z", Open},
         {"2024-04-01T08:30:00Z", Closed},
         // The hour that is repeated is open both times.
         {"2024-10-26T23:59:59Z", Closed},
         {"2024-10-27T00:30:00Z", Open},
         {"2024-10-27T01:30:00Z", Open},
         {"2024-10-27T02:00:00Z", Closed},
         // Beyond the transitions that the zone's file lists.
         {"2050-07-04T07:30:00Z", Open}});
    // This zone shifts by half an hour only, from 11:00 to 10:30 ahead of UTC. 22:15Z is therefore
    // 09:15 on the first Monday but 08:45 a week later, which a shift by whole hours would get
    // wrong.
    expect_statuses(hours_of("Australia/Lord_Howe", "mon: [{open: '09:00', close: '09:30'}]"),
                    {{"2024-03-31T22:15:00Z", Open}, {"2024-04-07T22:15:00Z", Closed}, {"2024-04-07T22:45:00Z", Open}});
}

// The zone is eight hours behind, so 03:00Z on Monday 1 January is 19:00 on Sunday 31 December.
// There `closed` outweighs the exception's own ranges. For 7 January the first record opens at
// 21:00, and the later one without ranges, which would close the day, is not used. The leap day is
// there to pass `check_hours`.
TEST(Hours, TheFirstExceptionForTheLocalDateDecides) {
    expect_statuses(hours_of("US/Pacific", "sun: [{open: '09:00', close: '20:00'}]",
                             "{date: 2023-12-31, closed: true, ranges: [{open: '09:00', close: '20:00'}]},"
                             "{date: 2024-01-07, ranges: [{open: '21:00', close: '22:00'}]}, {date: 2024-01-07},"
                             "{date: +2024-01-14}, {date: 2024-02-29}"),
                    {{"2023-12-25T03:00:00Z", Open},
                     {"2024-01-01T03:00:00Z", Closed},
                     {"2024-01-08T03:00:00Z", Closed},
                     {"2024-01-08T05:30:00Z", Open},
                     {"2024-01-15T03:00:00Z", Closed}});
}

TEST(Hours, AZoneIsAnIanaNameAndNeverAPath) {
    for (const char* zone : {"europe/berlin", "", "/etc/localtime", "/usr/share/zoneinfo/UTC", "../zoneinfo/UTC",
                             "Europe/../UTC", "Europe", "localtime", "right/UTC", "Fixed/UTC+01:00:00", "/dev/zero"}) {
        // The times are malformed too, so the expected error shows that the zone is checked before
        // them.
        const auto hours = hours_of(zone, "mon: [[bad, bad]]");
        const auto error = fmt::format("unknown IANA timezone \"{}\"", zone);
        EXPECT_EQ(error_of(check_hours(hours)), error);
        // `hours_open_at` refuses the zone by itself and does not rely on an earlier
        // `check_hours`.
        EXPECT_EQ(error_of(hours_open_at(hours, utc_now())), error);
    }
}

TEST(Hours, MalformedRecordsAreNamed) {
    for (const char* time : {"9:00", "09:00:00", "09.00", "24:00", "09:60", " 9:00", "+9:00", ""}) {
        // The closing time `x` is just as malformed, but the opening time is the one to be named
        // first.
        EXPECT_EQ(error_of(check_hours(hours_of("UTC", fmt::format("sun: [{{open: '{}', close: x}}]", time)))),
                  fmt::format("time \"{}\" is not HH:MM", time));
    }
    // The right pattern is not enough: 2023-02-29 has it, but that year has no such day.
    for (const char* date : {"2024-2-01", "2023-02-29", "2024-13-01", "2024-01-00", "2024-01-01 ", "--2024-01-01"}) {
        EXPECT_EQ(error_of(check_hours(hours_of("UTC", "", fmt::format("{{date: '{}'}}", date)))),
                  fmt::format("date \"{}\" is not YYYY-MM-DD", date));
    }
    // Friday is written first, yet Monday's error is reported, so the days are checked in the
    // order of the week. A range across midnight is refused.
    EXPECT_EQ(error_of(check_hours(hours_of("UTC", "fri: [[x, x]], mon: [{open: '22:00', close: '02:00'}]"))),
              R"(range open "22:00" is not before close "02:00")");
    // Equal ends make an empty range and are refused, even in an exception that is marked as
    // closed.
    EXPECT_EQ(error_of(check_hours(hours_of("UTC", "", "[true, 2024-01-01, [['09:00', '09:00']]]"))),
              R"(range open "09:00" is not before close "09:00")");
}

} // namespace
} // namespace tarnvel::flow
