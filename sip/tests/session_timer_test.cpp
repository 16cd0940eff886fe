/*
 * Checks how the session timer headers are read and how an interval and a refresher are settled
 * from them, without any call or network. Parsing gives a value or an error text and writes no
 * log. The functions that answer an INVITE, take an answer or answer a refresh build on it, and
 * log a malformed header before going on without it. What they log passes through a ThrottledLog
 * that the caller owns, so one caller's flood does not silence another's lines.
 */
#include "base/async/wait.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "sip/session_timer.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using namespace tarnvel::testing;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Joins names and values in order, so one comparison covers which headers are there, how they are
// spelled and where they stand. It also labels failures.
std::string values_of(const Headers& headers) {
    std::string text;
    for (const Header& header : headers) {
        text += fmt::format("[{}: {}]", header.name, header.value);
    }
    return text;
}

// Reading a header needs no log: its caller says what it makes of a malformed one.
TEST(SessionTimerHeaders, AreReadWithoutALogLine) {
    const LogCapture log;
    // x is the short form of Session-Expires and is read the same way.
    EXPECT_EQ(error_of(session_expires_from_headers({{"x", "soon"}})),
              "invalid Session-Expires interval soon: invalid digit found in string");
    EXPECT_EQ(error_of(min_se_from_headers({{"Min-SE", "many;x=1"}})), "many;x=1: invalid digit found in string");
    // A missing header is a success without a value. An error is kept for a header that is there
    // but cannot be read.
    EXPECT_EQ(must(session_expires_from_headers({})), std::nullopt);
    EXPECT_EQ(must(min_se_from_headers({{"Min-SE", "120;x=1"}})), 120U);
    EXPECT_EQ(log.text(), "");
}

TEST(SessionExpires, IsReadLenientlyAndRefusedWithAReason) {
    // Blanks, a plus sign, unknown parameters and letter case are tolerated. Of two refreshers the
    // last one counts, and a refresher without a value is as good as none. A value other than uac
    // or uas is an error, though. 4294967296 is 2^32, one more than an unsigned 32-bit interval
    // can hold.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {" +1800 ; lone; Refresher = UAS ", "1800;refresher=uas"},
        {"90;refresher=uas;other=1;refresher=uac", "90;refresher=uac"},
        {"1800;refresher", "1800"},
        {"1800;refresher=both", "invalid refresher value both (want uac|uas)"},
        {"abc", "invalid Session-Expires interval abc: invalid digit found in string"},
        {";refresher=uac", "invalid Session-Expires interval : cannot parse integer from empty string"},
        {"4294967296", "invalid Session-Expires interval 4294967296: number too large to fit in target type"},
    };
    for (const auto& [value, expected] : cases) {
        const auto parsed = parse_session_expires(value);
        EXPECT_EQ(parsed ? format_session_expires(*parsed) : error_of(parsed), expected);
    }
}

TEST(SessionTimer, AnInviteSettlesTheIntervalAndWhoRefreshes) {
    // The flag in the timer says whether we refresh. Min-SE alone starts no timer. A malformed x
    // is not made up for by the good Session-Expires behind it. 60 rises to 90, or to the 120 of a
    // readable Min-SE. A caller that lists timer gets the refreshes unless it names uas, and the
    // answer then has Require: timer; one that does not list it leaves them to us, with no
    // Require.
    const std::tuple<Headers, std::optional<SessionTimer>, std::string_view> cases[] = {
        {{{"Supported", "timer"}, {"Min-SE", "120"}}, std::nullopt, ""},
        {{{"x", "soon"}, {"Session-Expires", "1800"}}, std::nullopt, ""},
        {{{"Session-Expires", "60"}, {"Min-SE", "many"}},
         {{90, true}},
         "[Supported: timer][Session-Expires: 90;refresher=uas]"},
        {{{"x", "60"}, {"Min-SE", "120;a=b"}, {"k", "100rel, Timer"}},
         {{120, false}},
         "[Supported: timer][Session-Expires: 120;refresher=uac][Require: timer]"},
        {{{"Session-Expires", "1800;refresher=uas"}, {"Supported", "timer"}},
         {{1800, true}},
         "[Supported: timer][Session-Expires: 1800;refresher=uas][Require: timer]"},
    };
    const LogCapture logs;
    // Shared by all cases. The two malformed headers are of different kinds, so neither line holds
    // back the other.
    ThrottledLog log;
    for (const auto& [invite, timer, headers] : cases) {
        const SessionTimerAnswer answer = answer_session_timer(invite, log);
        EXPECT_EQ(answer.timer, timer) << values_of(invite);
        EXPECT_EQ(values_of(answer.headers), headers);
    }
    EXPECT_THAT(
        logs.text(),
        AllOf(HasSubstr("warn ignoring malformed Session-Expires header: invalid Session-Expires interval soon: "
                        "invalid digit found in string not_logged=0\n"),
              HasSubstr("warn ignoring malformed Min-SE header many: invalid digit found in string "
                        "not_logged=0\n")));
}

// Any caller chooses these headers, as long and as often as they like: each kind of line is written once a minute
// for each account, in its own words, with the value cut.
SIMULATED_TEST(SessionTimer, AMalformedHeaderIsLoggedOnceAMinuteForEachAccountWithItsValueCut) {
    const LogCapture logs;
    const std::string chosen(8000, 'x');
    const Headers flood{{"Session-Expires", chosen}};
    // The interval must be readable here, since Min-SE matters only where there is one to raise.
    const Headers refresh{{"Session-Expires", "90"}, {"Min-SE", chosen}};
    ThrottledLog flooded;
    // Stands for a second account. Its first line is written although the same kind is already
    // held back in the other log.
    ThrottledLog other;
    for (int i = 0; i < 1000; ++i) {
        answer_session_timer(flood, flooded);
        answer_session_timer(refresh, flooded);
    }
    answer_session_timer(refresh, other);
    const std::string cut = chosen.substr(0, max_excerpt_bytes) + "…";
    // The cut applies to the whole error text for Session-Expires, whose opening words "invalid
    // Session-Expires interval " take 33 bytes, so that much less of the value fits. For Min-SE
    // the value is cut on its own and the reason stays readable behind it.
    EXPECT_EQ(logs.text(), "warn ignoring malformed Session-Expires header: invalid Session-Expires interval " +
                               chosen.substr(0, max_excerpt_bytes - 33) +
                               "… not_logged=0\n"
                               "warn ignoring malformed Min-SE header " +
                               cut +
                               ": invalid digit found in string not_logged=0\n"
                               "warn ignoring malformed Min-SE header " +
                               cut + ": invalid digit found in string not_logged=0\n");
    // A single uncut value would be 8000 bytes, far past this bound for all three lines together.
    EXPECT_LT(logs.text().size(), 3 * 1024);
    co_await sleep_for(1min, {});
    answer_session_timer(refresh, flooded);
    // Of the 1000 Min-SE lines one was written and 999 were held back. The Session-Expires lines
    // held back in the same log are not added, since each kind is counted apart.
    EXPECT_THAT(logs.text(), HasSubstr("invalid digit found in string not_logged=999\n"));
}

TEST(SessionTimer, WeRefreshUnlessTheAnswerSaysOtherwise) {
    ThrottledLog log;
    EXPECT_EQ(session_timer_from_answer({}, log), std::nullopt);
    // On an answer we are the uac. With no refresher named we take the task; in the next check uas
    // leaves it to the peer, and 60 is raised to 90.
    EXPECT_EQ(session_timer_from_answer({{"Session-Expires", "1800"}}, log), (SessionTimer{1800, true}));
    EXPECT_EQ(session_timer_from_answer({{"Session-Expires", "60;refresher=uas"}}, log), (SessionTimer{90, false}));
}

TEST(SessionTimer, ARefreshIsAnsweredWithItsOwnIntervalElseTheCalls) {
    ThrottledLog log;
    // The call has no timer, and a refresh does not start one. The answer still raises 60 to 90,
    // and it names the peer as refresher although the request asked for uas, because no timer runs
    // here that could do it.
    const SessionTimerAnswer without_timer = answer_session_refresh({{"Session-Expires", "60;refresher=uas"}}, {}, log);
    EXPECT_EQ(without_timer.timer, std::nullopt);
    EXPECT_EQ(without_timer.headers.get("Session-Expires"), "90;refresher=uac");
    // With no interval in the request and none in the call there is nothing to state, so no header
    // is added.
    EXPECT_EQ(answer_session_refresh({}, {}, log).headers, Headers());
}

// RFC 4028 section 9: the refresher that the request names is the one, and only where it leaves the choice to us
// does the one that refreshes now go on.
TEST(SessionTimer, ARefreshLeavesTheRefreshesToThePeerOnlyWhereItCanAndWill) {
    const Headers supported{{"k", "timer"}};
    // Each case has the request, the timer before it and the timer after it. An interval in the
    // request replaces the call's 1800. Naming uac hands the refreshes to the peer even if they
    // were ours, but only when it lists timer: without that, 120;refresher=uac still makes them
    // ours. An empty request also takes them from a peer that had them until now.
    const std::tuple<Headers, SessionTimer, SessionTimer> cases[] = {
        {supported, {1800, false}, {1800, false}},
        {{{"Supported", "timer"}, {"x", "120;refresher=uac"}}, {1800, false}, {120, false}},
        {{{"Supported", "timer"}, {"x", "120;refresher=uac"}}, {1800, true}, {120, false}},
        {{{"Supported", "timer"}, {"x", "120;refresher=uas"}}, {1800, false}, {120, true}},
        {{{"x", "120;refresher=uac"}}, {1800, false}, {120, true}},
        {supported, {1800, true}, {1800, true}},
        {{}, {1800, false}, {1800, true}},
        {{{"Session-Expires", "300"}}, {1800, false}, {300, true}},
    };
    ThrottledLog log;
    for (const auto& [request, current, timer] : cases) {
        const SessionTimerAnswer answer = answer_session_refresh(request, current, log);
        EXPECT_EQ(answer.timer, timer) << values_of(request);
        // The peer sent this request, so in the answer uas stands for us and uac for the peer,
        // whoever placed the call.
        EXPECT_EQ(answer.headers.get("Session-Expires"),
                  fmt::format("{};refresher={}", timer.interval_secs, timer.we_are_refresher ? "uas" : "uac"));
    }
}

} // namespace
} // namespace tarnvel::sip
