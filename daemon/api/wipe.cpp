#include "daemon/api/wipe.h"

#include "base/async/blocking.h"
#include "daemon/api/recordings.h"
#include "daemon/platform/install_id.h"
#include "daemon/secrets/secret_store.h"

namespace tarnvel::daemon {
namespace {

void warn(std::string_view what, const Error& error) {
    api_logger.warn(fmt::format("wipe local data: {}", what), {{"err", error.chain()}});
}

Task<> forget_passwords(Db db) {
    const auto accounts = co_await db.list_accounts();
    if (!accounts) {
        warn("list_accounts failed; skipping secret wipe", accounts.error());
        co_return;
    }
    for (const SipAccountSettings& account : *accounts) {
        delete_secret(sip_password_key(account.username, account.domain));
    }
}

Task<RemovedFiles> remove_all_recordings(Db db) {
    auto paths = co_await db.all_recording_paths();
    if (!paths) {
        warn("all_recording_paths failed", paths.error());
        // How many are left is unknown, but the user must not take them for gone.
        co_return RemovedFiles{.failed = 1};
    }
    co_return co_await remove_recording_files(std::move(*paths), "wipe local data: rm recording failed");
}

} // namespace

Task<Reply> wipe_local_data_handler(ApiState state) {
    co_await state.sip.stop_all_runtimes();
    co_await state.platform.sign_out();
    co_await forget_passwords(state.db);
    // A loading of the accounts that was under way may have started more lines, which nothing could stop once their
    // rows are gone. Without the passwords it starts no others.
    co_await state.sip.stop_all_runtimes();
    if (const auto removed = co_await run_blocking("removing the install id", remove_install_id); !removed) {
        warn("install-id file delete failed", removed.error());
    }
    const RemovedFiles files = co_await remove_all_recordings(state.db);
    const auto rows = co_await state.db.factory_reset();
    if (!rows) {
        warn("db.factory_reset failed", rows.error());
        co_return refuse(Status::internal_server_error, rows.error().chain());
    }

    for (const DataEntity entity : std::views::keys(enum_texts<DataEntity>())) {
        if (entity != DataEntity::Flows) {
            state.bus.publish_change(entity);
        }
    }
    api_logger.info("wiped local data", {{"accounts", rows->accounts},
                                         {"events", rows->events},
                                         {"calls", rows->calls},
                                         {"artifacts", rows->artifacts},
                                         {"transcripts", rows->transcripts},
                                         {"recording_files_deleted", files.deleted},
                                         {"recording_files_failed", files.failed}});
    co_return json(
        Json(*rows).set("recording_files_deleted", files.deleted).set("recording_files_failed", files.failed));
}

} // namespace tarnvel::daemon
