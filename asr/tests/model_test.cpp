/*
 * Checks which folder resolve_model_files chooses, with snapshots and folders laid out by hand.
 * HF_ENDPOINT names a local port in place of a hub, so a lookup that turns to the hub ends in an
 * error.
 */
#include "asr/testing/tiny_model.h"
#include "asr/tests/example_model.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/sandbox.h"

#include <gmock/gmock.h>

namespace tarnvel::asr {
namespace {

using namespace testing;
using ::testing::StartsWith;

ASYNC_TEST(ModelFiles, AModelIsReadyWhenOneSnapshotHoldsAllOfIt) {
    const TempDir home;
    const ScopedEnv env("HOME", home.path());
    const ScopedEnv no_hub("HF_ENDPOINT", "http://127.0.0.1:1");
    const fs::path repository = home / ".cache/huggingface/hub/models--owner--tiny";
    const auto used_snapshot = [] {
        return must(resolve_model_files(example_model, {})).tokens.parent_path().filename();
    };
    EXPECT_FALSE(co_await is_downloaded(example_model));

    // A plain file among the snapshots must not upset the search.
    home.write(repository / "snapshots/a-file", "");
    install_tiny_model(example_model, repository / "snapshots/partial");
    fs::remove(repository / "snapshots/partial/joiner.onnx");
    // A link to a missing blob counts as a missing file, even in the snapshot that refs/main
    // names.
    fs::create_symlink("../../blobs/gone", repository / "snapshots/partial/joiner.onnx");
    home.write(repository / "refs/main", "partial");
    EXPECT_FALSE(co_await is_downloaded(example_model));
    EXPECT_THAT(error_of(resolve_model_files(example_model, {})),
                StartsWith("backend error: download of joiner.onnx failed: "));

    // refs/main still names the partial snapshot; the whole one is taken all the same.
    install_tiny_model(example_model, repository / "snapshots/one");
    EXPECT_TRUE(co_await is_downloaded(example_model));
    EXPECT_EQ(used_snapshot(), "one");

    install_tiny_model(example_model, repository / "snapshots/two");
    // With two whole snapshots, refs/main decides.
    for (const char* current : {"one", "two"}) {
        home.write(repository / "refs/main", current);
        EXPECT_EQ(used_snapshot(), current);
    }

    // HF_HOME comes before HOME, and no model is installed there.
    const ScopedEnv elsewhere("HF_HOME", home / "other");
    EXPECT_FALSE(co_await is_downloaded(example_model));
}

ASYNC_TEST(ModelFiles, AnExplicitFolderComesBeforeTheEnvironmentsAndNeitherIsDownloadedInto) {
    const TempDir chosen;
    const TempDir from_environment;
    const ScopedEnv env("TARNVEL_ASR_MODEL_DIR", from_environment.path());
    const ScopedEnv no_hub("HF_ENDPOINT", "http://127.0.0.1:1");
    install_tiny_model(example_model, from_environment.path());

    EXPECT_EQ(must(resolve_model_files(example_model, {})).joiner, from_environment / "joiner.onnx");
    // Succeeds without the hub because the variable is set; is_downloaded looks at the cache alone
    // and stays false.
    must(co_await download_model(example_model, {}));
    EXPECT_FALSE(co_await is_downloaded(example_model));

    // The names stand in the order in which files_in checks them, so each round reports the first
    // one still missing. Empty files suffice, as only existence is checked. The environment's
    // folder is whole, but is not fallen back to.
    for (const char* missing : {"joiner.onnx", "encoder.onnx", "decoder.onnx", "tokens.txt"}) {
        EXPECT_EQ(error_of(resolve_model_files(example_model, chosen.path())),
                  fmt::format("backend error: model file not found: {}", chosen / missing));
        chosen.write(missing, "");
    }
    EXPECT_EQ(must(resolve_model_files(example_model, chosen.path())).encoder, chosen / "encoder.onnx");
}

} // namespace
} // namespace tarnvel::asr
