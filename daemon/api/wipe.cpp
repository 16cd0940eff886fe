/*
 * Wipes the installation's local data: calls and lines are stopped, the session is signed out,
 * then passwords, the install id and files go, and the database is emptied last. That order
 * matters because the account rows name the passwords to delete and the recording rows hold the
 * paths of the files. Failures before the database step are logged or counted and the wipe goes
 * on. At the end the bus tells listeners that all kinds of data changed.
 */
#include "daemon/api/wipe.h"

#include "base/async/blocking.h"
#include "daemon/api/recordings.h"
#include "daemon/flow/asset_store.h"
#include "daemon/platform/install_id.h"
#include "daemon/secrets/secret_store.h"

namespace tarnvel::daemon {
namespace {

void warn(std::string_view what, const Error& error) {
    api_logger.warn(fmt::format("wipe local data: {}", what), {{"err", error.chain()}});
}

// Must run before the database is emptied, since each secret's key is built from an account's
// username and domain. If the accounts cannot be listed, no secret is deleted and the wipe
// continues.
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

/// The recorded prompts of every flow, and the folders they were in. A file that is still there counts as failed.
RemovedFiles remove_flow_assets() {
    const auto root = flow_assets_dir();
    if (!root) {
        warn("flow asset store unavailable", root.error());
        return {.failed = 1};
    }
    std::error_code error;
    // Everything is listed before anything is removed, so the removal cannot disturb the directory
    // walk.
    std::vector<fs::directory_entry> entries;
    for (fs::recursive_directory_iterator it(*root, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    RemovedFiles files;
    // A missing folder only means that no prompts were stored. After any other error, what was
    // listed so far is still removed, and the break adds one to the failures.
    if (error && error != std::errc::no_such_file_or_directory) {
        warn("listing flow assets failed", Error(error).context(fmt::format("listing {}", *root)));
        ++files.failed;
    }
    // Listed parents first, so that in reverse every folder comes after what was in it.
    for (const fs::directory_entry& entry : std::views::reverse(entries)) {
        // is_directory follows links, so the second test is needed to send a link to a folder down
        // the file branch.
        if (entry.is_directory(error) && !entry.is_symlink(error)) {
            // This removes only an empty folder. One that still holds a file stays, and it is the
            // file that is counted as failed.
            fs::remove(entry.path(), error);
        } else if (const auto removed = remove_file(entry.path()); removed) {
            ++files.deleted;
        } else {
            api_logger.warn("wipe local data: rm flow asset failed",
                            {{"path", entry.path()}, {"err", removed.error().chain()}});
            ++files.failed;
        }
    }
    fs::remove(*root, error);
    return files;
}

struct WipeCounts {
    uint64_t accounts;
    uint64_t events;
    uint64_t calls;
    uint64_t artifacts;
    uint64_t transcripts;
    uint64_t recording_files_deleted;
    uint64_t recording_files_failed;
    uint64_t flow_definitions;
    uint64_t flow_line_settings;
    uint64_t flow_asset_files_deleted;
    uint64_t flow_asset_files_failed;
};
BOOST_DESCRIBE_STRUCT(WipeCounts, (),
                      (accounts, events, calls, artifacts, transcripts, recording_files_deleted, recording_files_failed,
                       flow_definitions, flow_line_settings, flow_asset_files_deleted, flow_asset_files_failed))

Task<RemovedFiles> remove_all_recordings(Db db) {
    // The paths are known only from the database, so this has to come before factory_reset.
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
    // If the job itself fails, its counts are lost, and one failure is reported instead of a clean
    // zero.
    const RemovedFiles assets =
        (co_await run_blocking("removing the flow assets", remove_flow_assets)).value_or(RemovedFiles{.failed = 1});
    const auto rows = co_await state.db.factory_reset();
    // The only failure that ends the request. By now the files and passwords are gone, and no
    // change events are sent.
    if (!rows) {
        warn("db.factory_reset failed", rows.error());
        co_return refuse(Status::internal_server_error, rows.error().chain());
    }

    // Goes through every value of the enum, so a new kind of data is announced without a change
    // here.
    for (const DataEntity entity : std::views::keys(enum_texts<DataEntity>())) {
        state.bus.publish_change(entity);
    }
    api_logger.info("wiped local data", {{"accounts", rows->accounts},
                                         {"events", rows->events},
                                         {"calls", rows->calls},
                                         {"artifacts", rows->artifacts},
                                         {"transcripts", rows->transcripts},
                                         {"recording_files_deleted", files.deleted},
                                         {"recording_files_failed", files.failed},
                                         {"flow_definitions", rows->flow_definitions},
                                         {"flow_line_settings", rows->flow_line_settings},
                                         {"flow_asset_files_deleted", assets.deleted},
                                         {"flow_asset_files_failed", assets.failed}});
    // Filled by position, and all members have the same type: a changed order in WipeCounts would
    // compile and put counts under the wrong names.
    const WipeCounts counts{rows->accounts,           rows->events,   rows->calls,  rows->artifacts,
                            rows->transcripts,        files.deleted,  files.failed, rows->flow_definitions,
                            rows->flow_line_settings, assets.deleted, assets.failed};
    co_return json(counts);
}

} // namespace tarnvel::daemon
