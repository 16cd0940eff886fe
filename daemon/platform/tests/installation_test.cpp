/*
 * Checks the installation id, the locale and the telemetry switch against real files and
 * environment variables. Each test points the code at its own values through scoped variables, and
 * the id tests work in a temporary directory.
 */
#include "base/testing/expect.h"
#include "base/testing/sandbox.h"
#include "base/uuid.h"
#include "daemon/platform/install_id.h"
#include "daemon/platform/platform_info.h"
#include "daemon/platform/telemetry_env.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace tarnvel::daemon {
namespace {

using testing::must;
using testing::ScopedEnv;

// The members depend on their order: the file path is built from the folder, and the variable from
// the path. The "data" directory is not made here, so creating an id has to make it too.
struct InstallId : ::testing::Test {
    testing::TempDir folder;
    fs::path file = folder / "data/install-id";
    ScopedEnv data_dir{"TARNVEL_DATA_DIR", file.parent_path()};
};

TEST_F(InstallId, IsMadeOnceHoweverManyRaceForIt) {
    std::array<std::string, 8> ids;
    {
        // Holds all eight threads until the last one arrives, so that their calls overlap as far
        // as possible. Declared before the threads, it outlives them.
        std::latch start(ids.size());
        std::vector<std::jthread> racers;
        for (std::string& id : ids) {
            racers.emplace_back([&] {
                start.arrive_and_wait();
                id = load_or_create_install_id().value_or("");
            });
        }
    }
    // The threads were joined at the end of the block above, so the ids can be read without a
    // lock.
    const std::string stored = must(read_file(file));
    EXPECT_TRUE(Uuid::parse(stored));
    // All eight callers must hold the stored id; a failed call leaves "" and lowers the count.
    EXPECT_EQ(std::ranges::count(ids, stored), ids.size());

    must(remove_install_id());
    // The second removal finds no file and must still succeed.
    must(remove_install_id());
    EXPECT_NE(must(load_or_create_install_id()), stored);
}

TEST_F(InstallId, IsReplacedOnlyWhenBlank) {
    folder.write(file, " kept\n");
    EXPECT_EQ(must(load_or_create_install_id()), "kept");

    folder.write(file, " \n");
    EXPECT_TRUE(Uuid::parse(must(load_or_create_install_id())));

    // A directory in the file's place gives a read error other than "not found", which must be
    // reported and not answered with a new id.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(testing::error_of(load_or_create_install_id()),
              fmt::format("reading install id from {}: Is a directory", file));
}

TEST(PlatformInfo, LocaleIsTheFirstPreferenceAsALanguageTag) {
    // The last case cuts "C.UTF-8" to "C", which ends the search, so a LANG set on the machine
    // that runs the test does not matter.
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {"pt_BR:en", "de_DE.UTF-8", "pt-BR"}, {"", "de_DE.UTF-8@euro", "de-DE"}, {"", "C.UTF-8", std::nullopt}};
    for (const auto& [language, all, expected] : cases) {
        const ScopedEnv first("LANGUAGE", language);
        const ScopedEnv second("LC_ALL", all);
        EXPECT_EQ(platform_info().locale, expected) << language << " " << all;
    }
}

// A blank value stops crash reports, yet forces nothing off for the heartbeat and the status.
TEST(TelemetryEnv, OnlyTheOffWordsForceItOffAndABlankValueStopsOnlyReports) {
    struct Case {
        std::optional<std::string> value;
        bool allows;
        bool forced_off;
    };
    for (const auto& [value, allows, forced_off] : std::initializer_list<Case>{
             {std::nullopt, true, false},
             {"\xff", true, false},
             {" OFF ", false, true},
             {"False", false, true},
             {"\u3000no\n", false, true},
             {"0", false, true},
             {"disabled", true, false},
             {"1", true, false},
             {"", false, false},
             {" \t", false, false},
         }) {
        const ScopedEnv set("TV_TELEMETRY", value);
        EXPECT_EQ(telemetry_env_allows(), allows) << value.value_or("(unset)");
        EXPECT_EQ(telemetry_env_forced_off(), forced_off) << value.value_or("(unset)");
    }
}

} // namespace
} // namespace tarnvel::daemon
