/*
 * Runs the armed-line lookup against a real database and a temporary cache, one case per reason to
 * answer or ring through. Each round rewrites the stored flow and the line's settings, then checks
 * both the returned directory and the log.
 */
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "base/testing/sandbox.h"
#include "daemon/flow/armed_line.h"
#include "flow/testing/documents.h"
#include "media-core/pcm_wav.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

// The prompt is pasted in as YAML, so a plain word makes a text-only prompt and {audio: x} a
// recorded one.
std::string says(std::string_view prompt) {
    return flow::document_of(fmt::format("a: [hangup, ~, {}]", prompt));
}

// The defaults describe a line that answers; each case changes just what should stop it.
struct Case {
    bool enabled = true;
    std::optional<std::string> bound = "f";
    Owner signed_in = "ada";
    std::string id = "f";
    std::string yaml = says("{audio: bye}");
    /// Empty when nothing is to be logged.
    std::string_view warning;
    bool answers = false;
};

ASYNC_TEST(ArmedLine, AnswersOnlyWithAFlowThatCanRunAndOtherwiseSaysWhy) {
    const TempDir dir;
    // The files lie under version 2, the version that each round stores. "damaged" exists but
    // holds only four bytes, so it passes the cache check and fails in the loader.
    dir.write("assets/f/2/bye", media::to_float_wav({{0.5F}, 8000}));
    dir.write("assets/f/2/damaged", "RIFF");
    const Db db = must(co_await Db::open_at(dir / "db", EventBus()));
    const AccountId line = Uuid::random();
    must(co_await db.upsert_account({{.id = line, .username = "u", .domain = "d"}}, "ada"));

    const std::vector<Case> cases{
        {.answers = true},
        {.enabled = false},
        {.bound = std::nullopt},
        {.bound = "gone", .warning = "line is bound to a flow that isn't cached"},
        {.signed_in = "bob", .warning = "bound flow belongs to a different platform account"},
        {.signed_in = std::nullopt, .warning = "bound flow belongs to a different platform account"},
        {.yaml = "[", .warning = "err=flow document is not valid YAML"},
        {.bound = "..", .id = "..", .warning = "could not scope the flow asset cache"},
        {.yaml = says("Goodbye"), .warning = "missing_assets=[]"},
        {.yaml = says("{audio: other}"), .warning = R"(missing_assets=["other"])"},
        {.yaml = says("{audio: damaged}"),
         .warning = R"(unplayable_assets=["damaged"] err=decoding cached flow asset "damaged": read WAV: not a RIFF)"},
    };
    for (const Case& given : cases) {
        // The row is stored under the case's own id, so binding to "gone" finds none, while ".."
        // is found and fails later, when its path is formed.
        must(co_await db.upsert_flow_definition({given.id, "ada", "Desk", 2, given.yaml}));
        must(co_await db.set_line_flow_settings(line.to_string(), {given.enabled, given.bound}));
        // The capture starts after the setup writes, right before the call under test.
        const LogCapture log;
        const auto runnable = co_await flow_for_armed_line(db, line, given.signed_in, dir / "assets");
        // A refused flow is compared as an empty path, so one check covers both whether the line
        // answers and which version directory it uses.
        EXPECT_EQ(runnable ? runnable->asset_dir : "", given.answers ? dir / "assets/f/2" : "") << given.warning;
        if (given.warning.empty()) {
            // Being disabled or unbound has to stay quiet, as does a successful answer.
            EXPECT_THAT(log.text(), Not(HasSubstr("warn")));
        } else {
            EXPECT_THAT(log.text(), HasSubstr(given.warning));
        }
    }
    co_await db.stop_followers();
}

} // namespace
} // namespace tarnvel::daemon
