/*
 * Shows and stores which flow answers a line, together with the reasons why it cannot do so yet.
 * Both handlers settle the owner, turn away a line that belongs to someone else, and end in
 * line_flow_view; the PUT stores the settings in between. The view loads the bound flow, obtains
 * its status through flow_status and has blockers_of turn settings and status into a list, and the
 * line is ready exactly when that list is empty.
 */
#include "daemon/api/line_flow.h"

#include "daemon/api/flows.h"
#include "daemon/api/owner_scope.h"

namespace tarnvel::daemon {
namespace {

BOOST_DEFINE_ENUM_CLASS(Blocker, Disabled, NoFlow, FlowMissing, FlowInvalid, FlowNotRunnable, FlowHasTextPrompts,
                        FlowMissingAudio, FlowUnplayableAudio)

struct LineFlowView : LineFlowSettings {
    bool ready;
    std::vector<Blocker> blockers;
    /// The clips behind `flow_unplayable_audio`.
    std::optional<std::vector<std::string>> unplayable_assets;
    static constexpr JsonRules json_rules{.omit_absent = true};
};
BOOST_DESCRIBE_STRUCT(LineFlowView, (LineFlowSettings), (ready, blockers, unplayable_assets))

/// `flow` is the status of the bound flow, if the owner has one of that id.
std::vector<Blocker> blockers_of(const LineFlowSettings& line, const std::optional<FlowStatus>& flow) {
    // False also when there is no status, so the rows below that begin with valid never
    // dereference an empty flow.
    const bool valid = flow && flow->valid;
    std::vector<Blocker> blockers;
    // Rows are tested independently and several can apply. A disabled line without a flow gives
    // Disabled and NoFlow; an enabled line whose flow has no status gives only FlowMissing. The
    // first row names std::pair so that the element type can be deduced for the bare ones.
    for (const auto& [applies, blocker] : {
             std::pair{!line.enabled, Blocker::Disabled},
             {!line.active_flow_id, Blocker::NoFlow},
             {line.active_flow_id && !flow, Blocker::FlowMissing},
             {flow && !valid, Blocker::FlowInvalid},
             {valid && !flow->runnable, Blocker::FlowNotRunnable},
             {valid && !flow->runnable, Blocker::FlowHasTextPrompts},
             {valid && !flow->missing_assets.empty(), Blocker::FlowMissingAudio},
             {valid && !flow->unplayable_assets.empty(), Blocker::FlowUnplayableAudio},
         }) {
        if (applies) {
            blockers.push_back(blocker);
        }
    }
    return blockers;
}

Task<Result<void, Refusal>> refuse_foreign_line(Db db, std::string account_id, Owner owner) {
    // An id that is not a UUID cannot name a stored account, so it passes without a lookup.
    if (const auto id = Uuid::parse(account_id)) {
        CO_TRY_ASSIGN(const auto any, or_500(co_await db.get_account(*id), "get_account failed"));
        CO_TRY_ASSIGN(const auto own,
                      or_500(co_await db.get_account_scoped(*id, std::move(owner)), "get_account_scoped failed"));
        // Two lookups are needed because the scoped one alone cannot tell an unknown account,
        // which is allowed, from one in another scope, which is not.
        if (any && !own) {
            co_return refuse(Status::not_found, "account not found");
        }
    }
    co_return success;
}

Task<Reply> line_flow_view(Db db, std::string account_id, Owner owner) {
    CO_TRY_ASSIGN(const LineFlowSettings line, or_500(co_await db.get_line_flow_settings(account_id),
                                                      "get_line_flow_settings failed", {{"account_id", account_id}}));
    std::optional<StoredFlowDefinition> bound;
    if (line.active_flow_id) {
        CO_TRY_ASSIGN(bound, or_500(co_await db.get_flow_definition(*line.active_flow_id), "get bound flow failed",
                                    {{"account_id", account_id}}));
    }
    CO_TRY_ASSIGN(const fs::path cache_root, flow_asset_store());
    std::optional<FlowStatus> status;
    // A bound flow of another owner leaves the status empty, so it is reported as FlowMissing,
    // just like one that is not in the database.
    if (bound && bound->owner_account_id == owner) {
        CO_TRY_ASSIGN(status, co_await flow_status(cache_root, std::move(*bound)));
    }
    const auto blockers = blockers_of(line, status);
    LineFlowView view{line, blockers.empty(), blockers};
    // Left unset when there is nothing to list, so that omit_absent drops the field from the JSON.
    if (status && !status->unplayable_assets.empty()) {
        view.unplayable_assets = status->unplayable_assets;
    }
    co_return json(view);
}

} // namespace

Task<Reply> get_line_flow_handler(ApiState state, std::string account_id) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY(co_await refuse_foreign_line(state.db, account_id, owner));
    co_return co_await line_flow_view(state.db, account_id, owner);
}

Task<Reply> put_line_flow_handler(ApiState state, std::string account_id, LineFlowSettings body) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY(co_await refuse_foreign_line(state.db, account_id, owner));
    CO_TRY(or_500(co_await state.db.set_line_flow_settings(account_id, std::move(body)),
                  "set_line_flow_settings failed", {{"account_id", account_id}}));
    // Published only after the settings are stored, and before the view is built, so listeners
    // hear of the change even if building the reply fails.
    state.bus.publish_change(DataEntity::Flows);
    co_return co_await line_flow_view(state.db, account_id, owner);
}

} // namespace tarnvel::daemon
