/*
 * Gathers the architecture, distribution version, locale and host name from uname, the os-release
 * file and the environment; what cannot be found comes back empty or absent, not as an error.
 */
#include "daemon/platform/platform_info.h"

#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"

#include <sys/utsname.h>

namespace tarnvel::daemon {
namespace {

utsname system_names() {
    // Zeroed first, so the names read as empty text if the call fails.
    utsname names{};
    ::uname(&names);
    return names;
}

/// See os-release(5).
std::optional<std::string> os_version() {
    auto release = read_text_file("/etc/os-release");
    if (!release) {
        release = read_text_file("/usr/lib/os-release");
    }
    const std::string text = release.value_or("");
    for (const std::string_view line : split(text, '\n')) {
        // The line VERSION_ID="12" splits at the equals sign and gives 12 once the quotes are
        // dropped.
        if (const auto field = split_once(line, '='); field && field->first == "VERSION_ID") {
            std::string version(trim(field->second));
            std::erase_if(version, [](char c) { return c == '"' || c == '\''; });
            return version;
        }
    }
    return std::nullopt;
}

/// The variables in the order that gettext(3) asks them; "de_DE.UTF-8@euro" gives "de-DE".
std::optional<std::string> preferred_locale() {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = env_text(variable).value_or("");
        // Without a separator the whole value is the name. "pt_BR:en" is cut at the colon, which
        // keeps only the first preference.
        const std::string name = value.substr(0, value.find_first_of(":.@"));
        // These end the search and do not pass it on: "C.UTF-8" is cut to "C", and the later
        // variables are not asked.
        if (name == "C" || name == "POSIX") {
            break;
        }
        if (!name.empty()) {
            return replace_all(name, "_", "-");
        }
    }
    return std::nullopt;
}

} // namespace

PlatformInfo platform_info() {
    return {.arch = system_names().machine, .os_version = os_version(), .locale = preferred_locale()};
}

std::string host_name() {
    return system_names().nodename;
}

} // namespace tarnvel::daemon
