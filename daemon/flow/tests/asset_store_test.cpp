/*
 * Tests the recording cache and the readiness report against real temporary directories. The store
 * tests cover which names are let in and what a failed write leaves behind; the readiness test
 * compares whole statuses for flows with good, missing, refused and text-only prompts.
 */
#include "base/testing/expect.h"
#include "base/testing/sandbox.h"
#include "daemon/flow/asset_store.h"
#include "daemon/flow/readiness.h"
#include "flow/testing/documents.h"
#include "media-core/pcm_wav.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace testing;
using namespace std::string_view_literals;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(AssetStore, NoIdLeadsOutOfTheCache) {
    const TempDir root;
    // Dots are fine inside a name or in front of it; only a name of nothing but dots is refused.
    for (const std::string_view name : {"greeting-1.wav", ".hidden", "a..b", "A_9"}) {
        EXPECT_EQ(must(flow_version_dir("/r", name, 7)), fs::path("/r") / name / "7");
    }
    // The sv suffix keeps the full length of "a\0b"; read as a C string it would end at the zero
    // byte and pass as "a".
    for (const std::string_view name : {""sv, "."sv, ".."sv, "..."sv, "a/b"sv, "/"sv, "a b"sv, "é"sv, "a\0b"sv}) {
        EXPECT_THAT(error_of(store_cached_asset(root.path(), name, "x")), StartsWith("invalid asset ref"));
        EXPECT_FALSE(is_asset_cached(root.path(), name)) << name;
    }
    // The root is still empty, so the refusals came before any directory or temporary file was
    // made.
    EXPECT_TRUE(fs::is_empty(root.path()));
    EXPECT_EQ(error_of(flow_version_dir("/r", "../x", 7)),
              R"(invalid flow id "../x": expected a single path segment in [A-Za-z0-9._-])");
}

TEST(AssetStore, AStoreReplacesTheFileOrLeavesNothingBehind) {
    const TempDir root;
    const fs::path directory = root / "f/1";
    must(store_cached_asset(directory, "clip", "old"));
    must(store_cached_asset(directory, "clip", "new"));
    EXPECT_EQ(must(read_file(directory / "clip")), "new");

    // A folder that isn't empty sits at the target name, so the bytes can be written but the final
    // rename fails.
    root.write("f/1/taken/by-a-folder", "");
    EXPECT_THAT(error_of(store_cached_asset(directory, "taken", "x")), StartsWith("installing flow asset"));
    // The two entries are "clip" and the folder "taken"; a leftover temporary file would make
    // three.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), {}), 2);
    // Here the version directory would have to be "clip", which is a regular file, so making the
    // directory fails.
    EXPECT_THAT(error_of(store_cached_asset(directory / "clip", "x", "x")),
                StartsWith("creating flow-asset cache dir"));
    // A folder that takes no new file shows the name that the write was to have.
    EXPECT_THAT(
        error_of(store_cached_asset("/proc/self", "clip", "x")),
        MatchesRegex(R"(writing flow asset /proc/self/\.clip\.[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\.tmp: .+)"));
}

TEST(FlowReadiness, SaysWhatKeepsAFlowFromAnswering) {
    const TempDir root;
    root.write("f/2/here", media::to_float_wav({{0.5F}, 8000}));
    // At 49 Hz a frame has no samples, which the loader accepts as silence. 999 Hz lies between
    // that range and the 1000 Hz minimum, so "slow" is refused.
    root.write("f/2/silent", media::to_float_wav({{0.5F}, 49}));
    root.write("f/2/slow", media::to_float_wav({{0.5F}, 999}));
    // Stored under version 1 while the statuses ask for version 2, so "old" counts as missing and
    // its empty content is never decoded.
    root.write("f/1/old", "");
    // Statuses are compared as text, so a failure prints all their fields.
    const auto status = [&](std::string id, std::string_view nodes) {
        const auto yaml = flow::document_of(nodes);
        return diagnostic(flow_readiness(root.path(), {.id = std::move(id), .version = 2, .yaml = yaml}));
    };
    const auto expected = [](FlowStatus value) { return diagnostic(value); };
    EXPECT_EQ(status("f", "a: [hangup, ~, {audio: here}]"), expected({true, {}, true, true, {}, true}));
    EXPECT_EQ(status("f", "a: [hangup, ~, {audio: old}]"), expected({true, {}, true, true, {"old"}, false}));
    EXPECT_EQ(status("..", "a: [hangup, ~, {audio: here}]"), expected({true, {}, true, true, {"here"}, false}));
    EXPECT_EQ(status("f", "a: [greeting, {next: b}, {audio: silent}], b: [hangup, ~, {audio: here}]"),
              expected({true, {}, true, true, {}, true}));
    // One flow can have both faults: "old" is listed as missing and "slow" as unplayable, and
    // neither hides the other.
    EXPECT_EQ(status("f", "a: [greeting, {next: b}, {audio: slow}], b: [hangup, ~, {audio: old}]"),
              expected({true, {}, true, false, {"old"}, false, {"slow"}}));
    // A spoken-text prompt leaves the flow valid but clears runnable, playable and ready, with no
    // asset to name.
    EXPECT_EQ(status("f", "a: [hangup, ~, Bye]"), expected({.valid = true}));
    EXPECT_EQ(status("f", ""), expected({.errors = {"flow has no nodes"}}));
    EXPECT_EQ(status("f", "a: {}"), expected({.errors = {"missing field `kind`"}}));
}

} // namespace
} // namespace tarnvel::daemon
