#include "daemon/sync/supervisor.h"

#include "base/async/task_group.h"
#include "base/async/wait.h"

namespace tarnvel::daemon {
namespace {

constexpr Duration restore_patience = 300s;
constexpr Duration recheck_while_off = 300s;
constexpr Duration recheck_while_signed_out = 60s;
constexpr Duration pull_interval = 300s;
constexpr Duration restart_pause = 1s;

bool concerns_sync(const BusEvent& event) {
    return announces_change(event, DataEntity::CloudSyncSettings) ||
           announces_change(event, DataEntity::PlatformSession);
}

class Supervisor {
public:
    Supervisor(SyncResource resource, SyncServices services, StopToken stop)
        : resource_(std::move(resource)),
          services_(std::move(services)),
          stop_(std::move(stop)),
          changes_(services_.bus.subscribe_lossless(concerns_sync)) {}

    Task<> run() {
        co_await services_.session.wait_restored(restore_patience, stop_);
        while (!stop_.requested()) {
            // What was announced so far is read now, and so no reason to start over.
            take_setting_change();
            if (!co_await is_enabled()) {
                co_await wait_setting_change(now() + recheck_while_off);
            } else if (const auto user = services_.session.signed_in_client()) {
                co_await sync_as(*user);
                co_await wait_any(stop_, restart_pause);
            } else {
                co_await wait_any(stop_, changes_, recheck_while_signed_out);
            }
        }
    }

private:
    /// A switch that cannot be read may well be off, and the user's data leaves only on a switch read as on. It is
    /// read again after the wait of the off state.
    Task<bool> is_enabled() const {
        const auto settings = co_await services_.db.get_cloud_sync_settings();
        if (!settings) {
            sync_logger.warn("reading cloud-sync pref — counting it as off", {{"err", settings.error().chain()}});
        }
        co_return settings && settings->enabled;
    }

    /// While sync is off, who is signed in does not matter: the session is asked afresh once it is on.
    Task<> wait_setting_change(Instant deadline) {
        while (!stop_.requested() && now() < deadline) {
            co_await wait_any(stop_, changes_, deadline);
            if (take_setting_change()) {
                co_return;
            }
        }
    }

    Task<> sync_as(SignedInClient user) {
        const StopSource cycle({stop_});
        const Executor executor = co_await asio::this_coro::executor;
        TaskGroup pulls(executor, cycle.token());
        TaskGroup uploads(executor, cycle.token());
        const SyncContext context{services_, std::move(user), cycle.token()};
        bool started = true;
        if (resource_.pull) {
            pulls.spawn("platform pull", resource_.pull->before_upload(context));
            started = co_await watch_work(pulls, context);
            if (started) {
                pulls.spawn("platform pull", resource_.pull->beside_upload(context));
            }
        }
        if (started) {
            sync_logger.info(fmt::format("starting platform {} uploader", resource_.uploader_name));
            uploads.spawn("uploader", run_uploader(resource_.uploader, context));
            if (co_await watch_uploads(uploads, pulls, context)) {
                sync_logger.info(fmt::format("{} uploader exited; will retry after sign-in", resource_.uploader_name));
            }
        }
        cycle.request();
        co_await pulls.join();
        co_await uploads.join();
    }

    /// True when the work has ended by itself, and false when there is a reason to start over.
    Task<bool> watch_work(const TaskGroup& work, const SyncContext& context) {
        while (true) {
            co_await wait_any(stop_, changes_, work);
            if (stop_.requested() || must_start_over(context, std::nullopt)) {
                co_return false;
            }
            if (work.ready().is_set()) {
                co_return true;
            }
        }
    }

    /// The same for the uploader. A pull that is requested, or due, waits for the pull legs in progress to end.
    Task<bool> watch_uploads(const TaskGroup& uploads, const TaskGroup& pulls, const SyncContext& context) {
        std::optional<Notify> pull_request;
        Instant pull_due = never;
        while (true) {
            const bool pulling = resource_.pull && !pulls.ready().is_set();
            if (resource_.pull && !pulling && !pull_request) {
                pull_request = services_.db.platform_pull_wake();
                pull_due = now() + pull_interval;
            }
            co_await wait_any(stop_, changes_, uploads, pulling ? std::optional(pulls.ready()) : std::nullopt,
                              pull_request, pull_due);
            if (stop_.requested() || must_start_over(context, pull_request) || now() >= pull_due) {
                co_return false;
            }
            if (uploads.ready().is_set()) {
                co_return true;
            }
        }
    }

    bool must_start_over(const SyncContext& context, const std::optional<Notify>& pull_request) {
        if (take_setting_change()) {
            sync_logger.info(fmt::format("cloud-sync setting changed — restarting {}", resource_.supervisor_name));
        } else if (context.is_over()) {
            sync_logger.info(fmt::format("platform session changed — restarting {}", resource_.supervisor_name));
        } else if (pull_request && pull_request->consume()) {
            sync_logger.info("platform refresh requested — re-running pull legs");
        } else {
            return false;
        }
        return true;
    }

    /// Uses up every announcement.
    bool take_setting_change() {
        bool changed = false;
        while (const auto delivery = changes_.try_receive()) {
            changed = changed || delivery->may_have_changed(DataEntity::CloudSyncSettings);
        }
        return changed;
    }

    SyncResource resource_;
    SyncServices services_;
    StopToken stop_;
    /// Lossless: a burst of other events must not abort an upload.
    EventSubscription changes_;
};

} // namespace

Task<> run_supervisor(SyncResource resource, SyncServices services, StopToken stop) {
    Supervisor supervisor(std::move(resource), std::move(services), std::move(stop));
    co_await supervisor.run();
}

} // namespace tarnvel::daemon
