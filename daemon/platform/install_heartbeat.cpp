/*
 * Sends one signed message about this installation and logs the outcome. The task goes through its
 * reasons to skip in order, from the environment to the stored setting to the key, and only then
 * gathers the machine's details and posts them. The installation id is loaded in that last step,
 * so a skipped heartbeat creates no id file.
 */
#include "daemon/platform/install_heartbeat.h"

#include "base/async/blocking.h"
#include "base/log.h"
#include "daemon/platform/install_id.h"
#include "daemon/platform/platform_info.h"
#include "daemon/platform/telemetry_env.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice"};

// Fails only when the id cannot be loaded or made; an unknown system version or locale does not
// stop it.
Result<platform::InstallHeartbeat> describe_installation(const std::string& app_version) {
    TRY_ASSIGN(const std::string install_id, load_or_create_install_id());
    const PlatformInfo info = platform_info();
    return platform::InstallHeartbeat{.install_id = install_id,
                                      .app_version = app_version,
                                      .os = os_name,
                                      .os_version = info.os_version,
                                      .arch = info.arch,
                                      .locale = info.locale};
}

/// Gives the installation id as the platform has recorded it.
Task<Result<std::string>> send(std::string base_url, platform::ReleaseCredential credential, StopToken stop) {
    // Describing the machine reads files, so it goes through run_blocking. The lambda may borrow
    // the credential, because this coroutine holds it and waits for the result.
    CO_TRY_ASSIGN(const auto heartbeat, co_await run_blocking("describing the installation", [&] {
                      return describe_installation(credential.build_version);
                  }));
    const auto answer = co_await platform::post_signed_install_heartbeat(base_url, credential, heartbeat, stop);
    if (!answer) {
        co_return fail("platform install heartbeat: {}", answer.error().message());
    }
    co_return answer->install_id;
}

} // namespace

Task<> install_heartbeat_task(Db db, std::string base_url, platform::ReleaseCredential credential, StopToken stop) {
    // The environment is asked first, so when it says off the database is not read.
    if (telemetry_env_forced_off()) {
        logger.info("install heartbeat skipped (telemetry off via environment)");
    } else if (const auto settings = co_await db.get_telemetry_settings(); !settings) {
        // A choice that cannot be read may well be "off".
        logger.warn("install heartbeat skipped (telemetry setting unreadable)", {{"err", settings.error().chain()}});
    } else if (!settings->user_enabled) {
        logger.info("install heartbeat skipped (telemetry off in settings)");
    } else if (credential.private_key.empty()) {
        logger.info("install heartbeat skipped (build carries no release credential)");
    } else if (const auto install_id = co_await send(base_url, credential, stop)) {
        logger.info("install heartbeat ok", {{"install_id", *install_id}});
    } else if (!stop.requested()) {
        // Reached only while no stop is requested: a send cut short by shutdown ends without a log
        // line.
        logger.warn("install heartbeat failed", {{"err", install_id.error().report()}});
    }
}

} // namespace tarnvel::daemon
