#include "daemon/serve/daemon_main.h"

#include "base/async/blocking.h"
#include "base/async/task_group.h"
#include "base/log.h"
#include "daemon/api/server.h"
#include "daemon/build_settings.h"
#include "daemon/db/data_dir.h"
#include "daemon/platform/install_heartbeat.h"
#include "daemon/recording/recording_file.h"
#include "daemon/serve/control_file.h"
#include "daemon/serve/data_folder.h"
#include "daemon/serve/dev_secrets.h"
#include "daemon/serve/signals.h"
#include "daemon/serve/token.h"
#include "daemon/sip/account_load.h"
#include "daemon/sync/cloud_sync.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice"};

/// How the token reaches the daemon's clients.
struct TokenHandOff {
    std::string token;
    /// Nothing when it goes to standard output.
    std::optional<fs::path> file;
};

TokenHandOff announce_start(const ServeOptions& options, const fs::path& folder) {
    TokenHandOff hand_off{mint_api_token()};
    if (options.token_stdout) {
        logger.info("tarnvel-voice daemon starting (stdout-handoff token)",
                    {{"bind", options.bind}, {"sip_git", "unknown"}});
    } else {
        hand_off.file = folder / "daemon.token";
        logger.info("tarnvel-voice daemon starting (file-based token)",
                    {{"bind", options.bind}, {"sip_git", "unknown"}, {"token_path", hand_off.file}});
    }
    return hand_off;
}

Task<> api_server_task(http::Listener listener, std::string token, ApiState state, StopToken stop) {
    if (const auto served = co_await serve_api(std::move(listener), std::move(token), std::move(state), stop);
        !served) {
        logger.warn("API server exited with error", {{"err", served.error()}});
    }
}

/// Before any call can save: a daemon that was killed while it saved leaves the file that it was writing.
Task<> remove_unfinished_recordings_task() {
    const auto removed = co_await run_blocking("removing unfinished recordings", [] -> Result<size_t> {
        TRY_ASSIGN(const fs::path directory, recordings_dir());
        return remove_unfinished_recordings(directory);
    });
    if (!removed) {
        logger.warn("removing unfinished recordings failed", {{"err", removed.error()}});
    } else if (*removed > 0) {
        logger.info("removed unfinished recordings", {{"count", *removed}});
    }
}

Task<> restore_platform_session_task(PlatformSession session) {
    co_await session.restore_session();
}

platform::ReleaseCredential release_credential() {
    return {.private_key = std::string(build_settings.release_key),
            .certificate = std::string(build_settings.release_cert),
            .build_version = std::string(build_settings.version)};
}

Task<Result<>> serve_until_signal(ServeOptions options, TokenHandOff hand_off, ApiState state, TaskGroup& tasks) {
    const ControlFileTarget control_file{state.db.path().parent_path() / control_file_name, options.bind,
                                         hand_off.token};
    // Before the port is tried: a stranger who took it since would keep this start from getting to the file.
    co_await remove_stale_control_file(control_file);
    CO_TRY_ASSIGN(auto listener,
                  with_context(co_await http::listen(options.bind), "binding API listener on {}", options.bind));
    logger.info("API listening", {{"bind", options.bind}});

    // Whoever has the token may stop the daemon at once, and is owed an orderly shutdown.
    CO_TRY_ASSIGN(auto signals, ShutdownSignals::install(tasks.executor()));
    // Only the daemon that has the port hands its token out: a second one must not replace the first one's file.
    CO_TRY(co_await run_blocking("handing the token over", [&] {
        return hand_off.file ? write_token_file(*hand_off.file, hand_off.token)
                             : write_ready_line(options.bind, hand_off.token);
    }));

    co_await apply_control_file_at_boot(control_file, state.db);
    tasks.spawn("automation reconciler",
                automation_reconciler(control_file, state.db, state.bus.subscribe(), tasks.stop_token()));

    const auto dev_secrets_loaded = co_await run_blocking("loading dev secrets", load_dev_secrets);
    if (!dev_secrets_loaded) {
        logger.warn("failed to load dev secrets file", {{"err", dev_secrets_loaded.error()}});
    }

    tasks.spawn("live calls", LiveCalls::fold_live_calls(state.live_calls, tasks.stop_token()));
    // In either token mode: until it has run, every owner-scoped request would wait for it.
    tasks.spawn("platform session restore", restore_platform_session_task(state.platform));
    tasks.spawn("install heartbeat", install_heartbeat_task(state.db, state.platform.platform_base_url(),
                                                            release_credential(), tasks.stop_token()));
    // Without passwords there is nothing to start yet: the first push or session change loads the accounts.
    if (dev_secrets_loaded.value_or(false)) {
        tasks.spawn("account load", load_accounts_in_scope(state.sip));
    }
    tasks.spawn("account reload", account_reload_task(state.sip, state.bus.subscribe(), tasks.stop_token()));
    start_cloud_sync(tasks, {state.platform, state.db, state.bus}, state.sip);
    tasks.spawn("API server", api_server_task(std::move(listener), hand_off.token, state, tasks.stop_token()));

    const std::string_view reason = co_await signals.wait_for_shutdown_signal();
    logger.info("shutting down", {{"reason", reason}});
    // The lines stop first: a handler or a load may be waiting for one, and the clients are owed the calls' ends.
    co_await state.sip.shutdown();
    co_await tasks.stop_and_join();
    co_await remove_control_file_at_shutdown(control_file);
    co_return success;
}

} // namespace

Task<Result<>> daemon_main(ServeOptions options) {
    CO_TRY_ASSIGN(const fs::path folder, data_dir());
    // Before anything is written there, in either token mode, and kept until the last row is stored.
    CO_TRY_ASSIGN(const HeldDataFolder held,
                  co_await run_blocking("holding the data folder", [&] { return hold_data_folder(folder); }));
    TokenHandOff hand_off = announce_start(options, folder);
    if (held.made_private) {
        logger.info("took group and other access away from the data folder", {{"path", folder}});
    }
    if (!held.set_aside.empty()) {
        logger.info("set aside what stood in the way of the data folder's lock",
                    {{"path", folder / lock_file_name}, {"to", fmt::format("{}", fmt::join(held.set_aside, ", "))}});
    }
    const EventBus bus;
    CO_TRY_ASSIGN(const Db db, co_await Db::open(bus));
    logger.info("tarnvel.db ready", {{"path", db.path()}});
    co_await remove_unfinished_recordings_task();
    TaskGroup tasks(co_await asio::this_coro::executor);
    const PlatformSession session(bus,
                                  {.default_base_url = std::string(build_settings.platform_base_url),
                                   .client_version = std::string(build_settings.version)},
                                  tasks.executor(), tasks.stop_token());
    const Transcriber transcriber(tasks.executor(), bus, std::string(build_settings.model_owner));
    const SipManager sip({bus, db, session, transcriber,
                          fmt::format("tarnvel-voice/{} ({})", build_settings.version, build_settings.commit)},
                         tasks.executor());
    const ApiState state{.bus = bus,
                         .sip = sip,
                         .db = db,
                         .platform = session,
                         .live_calls = LiveCalls(bus),
                         .transcriber = transcriber,
                         .has_crash_report_endpoint = !build_settings.crash_report_endpoint.empty()};
    const Result<> outcome = co_await serve_until_signal(std::move(options), std::move(hand_off), state, tasks);
    co_await transcriber.shutdown();
    co_await session.shutdown();
    co_await db.stop_followers();
    co_return outcome;
}

} // namespace tarnvel::daemon
