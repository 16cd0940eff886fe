#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnvel {

/// The variable's value; nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);
/// The variable as a path; nothing when it is unset, empty or relative.
std::optional<std::filesystem::path> env_absolute_path(const char* name);

/// `HOME`, or the user database's entry when that is unset or empty.
std::optional<std::filesystem::path> home_dir();
/// The per-user base directories, by the XDG rules.
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_config_dir();

/// A user as the user database names them, with the id: "nobody (uid 65534)", or "uid 40001" for one it lacks.
std::string user_name(uint32_t uid);

} // namespace tarnvel
