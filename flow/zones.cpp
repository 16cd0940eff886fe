#include "flow/zones.h"

#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"

#include <cctz/time_zone.h>

#include <set>

namespace tarnvel::flow {
namespace {

/// The database's own index: a line "Z name ..." for each zone and "L target name" for each link.
std::set<std::string> read_zone_names() {
    const fs::path directory = env_absolute_path("TZDIR").value_or("/usr/share/zoneinfo");
    const std::string index = read_file(directory / "tzdata.zi").value_or("");
    std::set<std::string> names;
    for (const std::string_view line : split(index, '\n')) {
        if (const auto words = split(line, ' '); words.size() >= 3 && (words[0] == "Z" || words[0] == "L")) {
            names.emplace(words[words[0] == "Z" ? 1 : 2]);
        }
    }
    return names;
}

} // namespace

std::optional<std::chrono::local_seconds> local_time_in(const std::string& zone, std::chrono::sys_seconds instant) {
    // cctz would open any path it is given as a name.
    static const std::set<std::string> names = read_zone_names();
    cctz::time_zone rules;
    if (!names.contains(zone) || !cctz::load_time_zone(zone, &rules)) {
        return std::nullopt;
    }
    return std::chrono::local_seconds(instant.time_since_epoch() + std::chrono::seconds(rules.lookup(instant).offset));
}

} // namespace tarnvel::flow
