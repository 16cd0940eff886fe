#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "sip/session_timer.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using namespace tarnvel::testing;

std::string values_of(const Headers& headers) {
    std::string text;
    for (const Header& header : headers) {
        text += fmt::format("[{}: {}]", header.name, header.value);
    }
    return text;
}

TEST(SessionExpires, IsReadLenientlyAndRefusedWithAReason) {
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
    for (const auto& [invite, timer, headers] : cases) {
        const SessionTimerAnswer answer = answer_session_timer(invite);
        EXPECT_EQ(answer.timer, timer) << values_of(invite);
        EXPECT_EQ(values_of(answer.headers), headers);
    }
    EXPECT_THAT(logs.text(), ::testing::HasSubstr(
                                 "warn ignoring malformed Min-SE header value=many err=invalid digit found in string"));
}

TEST(SessionTimer, WeRefreshUnlessTheAnswerSaysOtherwise) {
    EXPECT_EQ(session_timer_from_answer({}), std::nullopt);
    EXPECT_EQ(session_timer_from_answer({{"Session-Expires", "1800"}}), (SessionTimer{1800, true}));
    EXPECT_EQ(session_timer_from_answer({{"Session-Expires", "60;refresher=uas"}}), (SessionTimer{90, false}));
}

TEST(SessionTimer, ARefreshIsAnsweredWithItsOwnIntervalElseTheCalls) {
    const SessionTimerAnswer without_timer = answer_session_refresh({{"Session-Expires", "60;refresher=uas"}}, {});
    EXPECT_EQ(without_timer.timer, std::nullopt);
    EXPECT_EQ(without_timer.headers.get("Session-Expires"), "90;refresher=uac");
    EXPECT_EQ(answer_session_refresh({}, {}).headers, Headers());
}

TEST(SessionTimer, ARefreshLeavesTheRefreshesToThePeerOnlyWhereItCanAndWill) {
    const Headers supported{{"k", "timer"}};
    const std::tuple<Headers, SessionTimer, SessionTimer> cases[] = {
        {supported, {1800, false}, {1800, false}},
        {{{"Supported", "timer"}, {"x", "120;refresher=uac"}}, {1800, false}, {120, false}},
        {{{"Supported", "timer"}, {"x", "120;refresher=uas"}}, {1800, false}, {120, true}},
        {supported, {1800, true}, {1800, true}},
        {{}, {1800, false}, {1800, true}},
        {{{"Session-Expires", "300"}}, {1800, false}, {300, true}},
    };
    for (const auto& [request, current, timer] : cases) {
        const SessionTimerAnswer answer = answer_session_refresh(request, current);
        EXPECT_EQ(answer.timer, timer) << values_of(request);
        EXPECT_EQ(answer.headers.get("Session-Expires"),
                  fmt::format("{};refresher={}", timer.interval_secs, timer.we_are_refresher ? "uas" : "uac"));
    }
}

} // namespace
} // namespace tarnvel::sip
