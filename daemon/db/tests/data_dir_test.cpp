/*
 * Checks which paths `database_path` and `legacy_settings_path` build from the environment, with
 * one table row per combination of variables.
 */
#include "base/testing/expect.h"
#include "base/testing/sandbox.h"
#include "daemon/db/data_dir.h"

#include <gtest/gtest.h>

namespace tarnvel::daemon {
namespace {

using testing::must;
using testing::ScopedEnv;

TEST(DataDir, OnlyAnAbsoluteChoiceMovesTheDatabase) {
    const std::string per_user = "/home/ada/.local/share/tarnvel-voice/tarnvel.db";
    const std::string legacy_per_user = "/home/ada/.config/tarnvel-voice/settings.json";
    // Unset, empty and relative values all fall back to the folders under `HOME`. An absolute
    // `TARNVEL_DATA_DIR` wins over `XDG_DATA_HOME`, receives the file without a `tarnvel-voice`
    // folder, keeps its `..` unresolved, and does not affect the legacy path.
    const struct {
        std::optional<std::string> chosen;
        std::optional<std::string> xdg_data;
        std::optional<std::string> xdg_config;
        std::string database;
        std::string legacy;
    } cases[] = {
        {{}, {}, {}, per_user, legacy_per_user},
        {"", {}, {}, per_user, legacy_per_user},
        {"data/tv", "xdg", "xdg", per_user, legacy_per_user},
        {{},
         "/xdg/data",
         "/xdg/config",
         "/xdg/data/tarnvel-voice/tarnvel.db",
         "/xdg/config/tarnvel-voice/settings.json"},
        {"/srv/tv/../tv", "/xdg/data", {}, "/srv/tv/../tv/tarnvel.db", legacy_per_user},
    };
    const ScopedEnv home("HOME", "/home/ada");
    for (const auto& [chosen, xdg_data, xdg_config, database, legacy] : cases) {
        // Each override lasts for one pass of the loop, so no case sees the variables of the one
        // before.
        const ScopedEnv data_dir("TARNVEL_DATA_DIR", chosen);
        const ScopedEnv data_home("XDG_DATA_HOME", xdg_data);
        const ScopedEnv config_home("XDG_CONFIG_HOME", xdg_config);
        EXPECT_EQ(must(database_path()), database) << chosen.value_or("unset");
        EXPECT_EQ(must(legacy_settings_path()), legacy) << xdg_config.value_or("unset");
    }
}

} // namespace
} // namespace tarnvel::daemon
