#pragma once

#include <optional>
#include <string>

/// What the heartbeats say about this machine.
namespace tarnvel::daemon {

inline constexpr const char* os_name = "linux";

struct PlatformInfo {
    std::string arch;
    /// The distribution's version, such as "12".
    std::optional<std::string> os_version;
    /// The user's first preference as a language tag, such as "en-GB".
    std::optional<std::string> locale;
};

/// Blocks: it reads a file.
PlatformInfo platform_info();
/// Empty when the system has none.
std::string host_name();

} // namespace tarnvel::daemon
