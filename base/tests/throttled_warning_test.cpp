/*
 * Checks how repeated log lines are thinned out, by comparing the captured log text with exact
 * lines. Each test writes a burst, where the first line appears and the rest are counted; all but
 * the last then wait out the interval and check the count in `not_logged`. The later tests go
 * through `ThrottledLog` and show what separates one count from another: logger, level, kind and
 * the log object itself.
 */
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
    // Has its own state, so the flood of the other warning neither delays it nor adds to its
    // count.
    other.write({});
    EXPECT_EQ(log.text(), "warn refused n=0 not_logged=0\nwarn other not_logged=0\n");

    // One second short of the interval, so n=1000 is held back too: 999 from the loop and this one
    // make 1000.
    co_await sleep_for(59s, {});
    refused.write({{"n", 1000}});
    EXPECT_EQ(log.count("refused"), 1);
    // Exactly one interval after the first line, which is enough: only a shorter gap holds a line
    // back.
    co_await sleep_for(1s, {});
    refused.write({{"n", 1001}});
    // Nothing was held back during this hour, so the next count starts again from 0.
    co_await sleep_for(1h, {});
    refused.write({{"n", 1002}});
    EXPECT_THAT(log.text(), AllOf(HasSubstr("warn refused n=1001 not_logged=1000\n"),
                                  HasSubstr("warn refused n=1002 not_logged=0\n")));
    EXPECT_EQ(log.count("refused"), 3);
}

SIMULATED_TEST(ThrottledLog, KeepsOneForEachLoggerLevelAndKind) {
    const LogCapture log;
    constexpr Logger other_logger{"tarnvel_base::other"};
    ThrottledLog lines;
    for (int i = 0; i < 100; ++i) {
        lines.warn(logger, "came", {{"n", i}});
        lines.info(logger, "came", {{"n", i}});
        lines.warn(other_logger, "came", {{"n", i}});
        lines.info(logger, "went");
    }
    // The captured text does not show the logger's target, so the two loggers' "warn came" lines
    // look the same. The changing `n` is a field and makes no new kind.
    EXPECT_EQ(log.text(), "warn came n=0 not_logged=0\ninfo came n=0 not_logged=0\nwarn came n=0 not_logged=0\n"
                          "info went not_logged=0\n");
    co_await sleep_for(ThrottledWarning::default_interval, {});
    lines.info(logger, "went");
    EXPECT_THAT(log.text(), HasSubstr("info went not_logged=99\n"));
}

// The kind is the pattern: values that differ each time make no new kind, or the sender would choose how much is
// written.
SIMULATED_TEST(ThrottledLog, FillsAPatternWithTheValuesOfTheLineWritten) {
    const LogCapture log;
    ThrottledLog lines;
    for (int i = 0; i < 1000; ++i) {
        // The empty braces stand for the fields, which come before the values that fill the
        // pattern.
        lines.warn(logger, "ignoring malformed Min-SE header {}: {}", {}, fmt::format("x{}", i), "invalid digit");
    }
    co_await sleep_for(ThrottledWarning::default_interval, {});
    lines.warn(logger, "ignoring malformed Min-SE header {}: {}", {{"at", 2}}, "soon", "invalid digit");
    // The values are those of the call that is written, not of the 999 held back. Fields follow
    // the text, and `not_logged` comes last.
    EXPECT_EQ(log.text(), "warn ignoring malformed Min-SE header x0: invalid digit not_logged=0\n"
                          "warn ignoring malformed Min-SE header soon: invalid digit at=2 not_logged=999\n");
}

SIMULATED_TEST(ThrottledLog, OneSourcesFloodLeavesAnothersLinesAlone) {
    const LogCapture log;
    ThrottledLog flooded;
    ThrottledLog quiet;
    for (int i = 0; i < 1000; ++i) {
        flooded.warn(logger, "inbound INVITE has no usable SDP offer; skipping", {{"n", i}});
    }
    quiet.warn(logger, "inbound INVITE has no usable SDP offer; skipping", {{"n", 0}});
    // Held back by the flooded log's own count, so it adds no third line.
    flooded.warn(logger, "inbound INVITE has no usable SDP offer; skipping", {{"n", 1000}});
    EXPECT_EQ(log.text(), "warn inbound INVITE has no usable SDP offer; skipping n=0 not_logged=0\n"
                          "warn inbound INVITE has no usable SDP offer; skipping n=0 not_logged=0\n");
    // Nothing here waits, so this statement is what makes the body a coroutine.
    co_return;
}

} // namespace
} // namespace tarnvel
