/*
 * Reads settings and folders from the process environment, with the user database as the fallback
 * for the home directory. The XDG folders build on `env_absolute_path` and then on `home_dir`, so
 * they are missing when neither gives a path.
 */
#include "base/environment.h"

#include "base/text.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace tarnvel {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* below_home) {
    // A relative value counts as unset: with `XDG_DATA_HOME=data` the result is `.local/share`
    // below the home directory.
    if (auto dir = env_absolute_path(variable)) {
        return dir;
    }
    return home_dir().transform([&](const auto& home) { return home / below_home; });
}

} // namespace

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    return value && is_valid_utf8(value) ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::filesystem::path> env_absolute_path(const char* name) {
    const char* value = std::getenv(name);
    return value && *value == '/' ? std::optional<std::filesystem::path>(value) : std::nullopt;
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return home;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 16384> buffer{};
    // Success alone is not enough: for an unknown user the call returns 0 and leaves `found` null.
    // The entry's strings lie in `buffer`, so the path must be copied out before returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && *entry.pw_dir) {
        return entry.pw_dir;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir() {
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_config_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::string user_name(uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 16384> buffer{};
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return fmt::format("{} (uid {})", found->pw_name, uid);
    }
    return fmt::format("uid {}", uid);
}

} // namespace tarnvel
