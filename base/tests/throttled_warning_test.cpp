#include "base/async/wait.h"
#include "base/testing/async.h"
#include "base/testing/log_capture.h"
#include "base/throttled_warning.h"

#include <gmock/gmock.h>

namespace tarnvel {
namespace {

using namespace testing;
using ::testing::HasSubstr;

constexpr Logger logger{"tarnvel_base::test"};

SIMULATED_TEST(ThrottledWarning, WritesTheFirstAtOnceAndThenOneAMinuteWithTheCountHeldBack) {
    const LogCapture log;
    ThrottledWarning refused(logger, "refused");
    ThrottledWarning other(logger, "other");
    for (int i = 0; i < 1000; ++i) {
        refused.write({{"n", i}});
    }
    other.write({});
    EXPECT_EQ(log.text(), "warn refused n=0 not_logged=0\nwarn other not_logged=0\n");

    co_await sleep_for(59s, {});
    refused.write({{"n", 1000}});
    EXPECT_EQ(log.count("refused"), 1);
    co_await sleep_for(1s, {});
    refused.write({{"n", 1001}});
    co_await sleep_for(1h, {});
    refused.write({{"n", 1002}});
    EXPECT_THAT(log.text(), AllOf(HasSubstr("warn refused n=1001 not_logged=1000\n"),
                                  HasSubstr("warn refused n=1002 not_logged=0\n")));
    EXPECT_EQ(log.count("refused"), 3);
}

SIMULATED_TEST(ThrottledWarning, ThoseOfTheProcessAreOneForEachLoggerLevelAndMessage) {
    const LogCapture log;
    constexpr Logger other_logger{"tarnvel_base::other"};
    for (int i = 0; i < 100; ++i) {
        throttled_warn(logger, "came", {{"n", i}});
        throttled_info(logger, "came", {{"n", i}});
        throttled_warn(other_logger, "came", {{"n", i}});
        throttled_info(logger, "went");
    }
    EXPECT_EQ(log.text(), "warn came n=0 not_logged=0\ninfo came n=0 not_logged=0\nwarn came n=0 not_logged=0\n"
                          "info went not_logged=0\n");
    co_await sleep_for(ThrottledWarning::default_interval, {});
    throttled_info(logger, "went");
    EXPECT_THAT(log.text(), HasSubstr("info went not_logged=99\n"));
}

} // namespace
} // namespace tarnvel
