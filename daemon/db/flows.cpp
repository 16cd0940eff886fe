/*
 * Keeps the local copies of call flows: reads them by id or by owner, stores one when it differs,
 * and prunes those an owner no longer has. Each operation is handed to `State` as SQL or as a
 * lambda that gets the connection. Owners are compared with `IS`, so an empty owner matches the
 * rows whose owner is NULL, where `=` would match none.
 */
#include "daemon/db/flows.h"

#include "daemon/db/state.h"

namespace tarnvel::daemon {
namespace {

// `rest` becomes part of the SQL text, so it has to be fixed text with values bound through `?`.
std::string select_flows(std::string_view rest) {
    return fmt::format("SELECT id, owner_account_id, name, version, yaml, updated_at_us FROM flow_definitions {}",
                       rest);
}

// Looks for a row equal in all six columns and writes only when there is none. A flow stored at
// version 3 and given again with only a newer `updated_at` counts as changed, and gives true;
// given once more unchanged, it gives false and writes nothing.
Result<bool> store_if_changed(sql::Connection& db, const StoredFlowDefinition& flow) {
    TRY_ASSIGN(
        const auto same,
        db.first<std::string>(
            select_flows("WHERE (id, owner_account_id, name, version, yaml, updated_at_us) IS (?, ?, ?, ?, ?, ?)"),
            {flow.id, flow.owner_account_id, flow.name, flow.version, flow.yaml, flow.updated_at}));
    if (!same) {
        TRY(db.upsert("flow_definitions", {{"id", flow.id},
                                           {"owner_account_id", flow.owner_account_id},
                                           {"name", flow.name},
                                           {"version", flow.version},
                                           {"yaml", flow.yaml},
                                           {"updated_at_us", flow.updated_at}}));
    }
    return !same;
}

} // namespace

Task<Result<std::optional<StoredFlowDefinition>>> Db::get_flow_definition(std::string id) const {
    return state_->first<StoredFlowDefinition>("get_flow_definition", select_flows("WHERE id = ?"), {id});
}

Task<Result<std::vector<StoredFlowDefinition>>> Db::list_flow_definitions(Owner owner) const {
    // The id settles the order of flows updated at the same microsecond, so that repeated reads
    // list them alike.
    return state_->readable("list_flow_definitions", "flow_definitions",
                            select_flows("WHERE owner_account_id IS ? ORDER BY updated_at_us DESC, id"), {owner},
                            sql::map_in_order<StoredFlowDefinition>);
}

Task<Result<std::vector<StoredFlowVersion>>> Db::list_flow_versions(Owner owner) const {
    return state_->readable("list_flow_versions", "flow_definitions",
                            "SELECT id, version FROM flow_definitions WHERE owner_account_id IS ? "
                            "ORDER BY updated_at_us DESC, id",
                            {owner}, sql::map_in_order<StoredFlowVersion>);
}

Task<Result<bool>> Db::upsert_flow_definition(StoredFlowDefinition flow) const {
    // The lambda owns the flow, since this function is no coroutine and its parameter is gone once
    // it returns. Comparison and write share one `run`, so no other operation comes between them.
    return state_->run("upsert_flow_definition",
                       [flow = std::move(flow)](sql::Connection& db) { return store_if_changed(db, flow); });
}

// The ids come from the platform, and SQLite's JSON functions end a text at an escaped NUL: so the ids to keep are
// compared here rather than unpacked in SQL, lest a flow be pruned as soon as it is stored.
Task<Result<uint64_t>> Db::prune_flow_definitions(Owner owner, std::vector<std::string> keep) const {
    return state_->run(
        "prune_flow_definitions",
        [owner = std::move(owner), keep = std::move(keep)](sql::Connection& db) -> Result<uint64_t> {
            // One transaction covers the list and the deletions, so a failure midway leaves the
            // owner's flows as they were.
            return db.transaction([&]() -> Result<uint64_t> {
                TRY_ASSIGN(const auto stored,
                           db.all<std::string>("SELECT id FROM flow_definitions WHERE owner_account_id IS ?", {owner}));
                uint64_t pruned = 0;
                for (const std::string& id : stored) {
                    // With a, b and c stored and b and x to keep, a and c are deleted and the
                    // result is 2; x is ignored. An empty `keep` deletes all of this owner's
                    // flows.
                    if (std::ranges::find(keep, id) == keep.end()) {
                        TRY_ASSIGN(const uint64_t deleted,
                                   db.execute("DELETE FROM flow_definitions WHERE id = ? AND owner_account_id IS ?",
                                              {id, owner}));
                        pruned += deleted;
                    }
                }
                return pruned;
            });
        });
}

} // namespace tarnvel::daemon
