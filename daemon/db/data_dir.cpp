/*
 * Works out paths from the environment and per-user base folders without touching the disk.
 */
#include "daemon/db/data_dir.h"

#include "base/environment.h"

namespace tarnvel::daemon {
namespace {

constexpr std::string_view application = "tarnvel-voice";

} // namespace

Result<fs::path> data_dir() {
    // The override is used as it is: with `/srv/t` the database is `/srv/t/tarnvel.db`, with no
    // application folder between.
    if (auto chosen = env_absolute_path("TARNVEL_DATA_DIR")) {
        return *chosen;
    }
    if (const auto base = user_data_dir()) {
        return *base / application;
    }
    return fail("locating per-user data dir");
}

Result<fs::path> database_path() {
    TRY_ASSIGN(const fs::path directory, data_dir());
    return directory / "tarnvel.db";
}

Result<fs::path> legacy_settings_path() {
    if (const auto base = user_config_dir()) {
        return *base / application / "settings.json";
    }
    return fail("locating per-user config dir");
}

} // namespace tarnvel::daemon
