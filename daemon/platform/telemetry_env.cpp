/*
 * Reads one environment variable, trimmed and in lower case, as a switch for telemetry.
 */
#include "daemon/platform/telemetry_env.h"

#include "base/environment.h"
#include "base/text.h"

namespace tarnvel::daemon {
namespace {

std::optional<std::string> telemetry_word() {
    return env_text("TV_TELEMETRY").transform([](const std::string& value) { return to_lower(trim(value)); });
}

} // namespace

bool telemetry_env_forced_off() {
    const auto word = telemetry_word();
    return word == "0" || word == "no" || word == "off" || word == "false";
}

bool telemetry_env_allows() {
    // An unset variable gives no word at all, which differs from an empty one and so allows; " \t"
    // trims to empty and does not.
    return !telemetry_env_forced_off() && telemetry_word() != "";
}

} // namespace tarnvel::daemon
