#include "daemon/sync/cloud_sync.h"

#include "daemon/sync/accounts_pull.h"
#include "daemon/sync/flow_assets_pull.h"
#include "daemon/sync/flows_pull.h"
#include "daemon/sync/recordings_upload.h"
#include "daemon/sync/row_uploads.h"
#include "daemon/sync/supervisor.h"

namespace tarnvel::daemon {
namespace {

/// The flows and their audio, after the accounts. Each leg runs whether or not the one before it has failed.
Task<> pull_flows_beside_upload(SyncContext context) {
    const bool definitions_changed = !context.is_over() && co_await run_flows_leg(context);
    const bool audio_changed = !context.is_over() && co_await run_flow_audio_leg(context);
    if (definitions_changed || audio_changed) {
        context.bus.publish_change(DataEntity::Flows);
    }
    if (!context.is_over()) {
        sync_logger.debug("platform pull finished");
    }
}

} // namespace

void start_cloud_sync(TaskGroup& tasks, const SyncServices& services, const SipManager& sip) {
    const Db& db = services.db;
    const SyncResource resources[] = {
        {"call-history", "supervisor loop", {calls_upload(), db.calls_wake(), "calls"}},
        {"transcripts", "transcripts supervisor", {transcripts_upload(), db.transcripts_wake(), "transcripts"}},
        {"recordings",
         "recordings supervisor",
         {.tick = recordings_upload(),
          .wake = db.recordings_wake(),
          .name = "recordings uploader",
          .unauthorized_text = "platform returned 401"}},
        {"accounts",
         "accounts supervisor",
         {accounts_upload(), db.accounts_wake(), "accounts"},
         SyncResource::Pull{std::bind_front(run_accounts_leg, sip), pull_flows_beside_upload}},
    };
    for (const SyncResource& resource : resources) {
        tasks.spawn(fmt::format("{} supervisor", resource.uploader_name),
                    run_supervisor(resource, services, tasks.stop_token()));
    }
}

} // namespace tarnvel::daemon
