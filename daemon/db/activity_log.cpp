/*
 * Stores bus events as rows of the activity log, and reads, clears and trims them. An event is
 * written with its summary fields and its whole JSON. Reading and clearing share one scope
 * condition, so an owner can clear just the rows that the owner could read, and both come after
 * flush(). Trimming ignores owners and goes by age and by number of rows.
 */
#include "daemon/db/activity_log.h"

#include "daemon/db/log_entry.h"
#include "daemon/db/state.h"

namespace tarnvel::daemon {
namespace {

constexpr uint32_t default_page_size = 200;
constexpr uint32_t max_page_size = 1000;
constexpr std::chrono::days retention_age{30};
constexpr int retention_rows = 10'000;

Result<> persist_event(sql::Connection& db, const BusEvent& event) {
    // An event without a log entry is not kept, and that counts as success.
    const std::optional<LogEntry> entry = log_entry(event);
    if (!entry) {
        return {};
    }
    const Timestamp at = std::visit([](const auto& kind) { return kind.at; }, event);
    // The kind column is taken from the same JSON that is stored, so the two cannot disagree.
    const Json detail = event_json(event);
    return db.insert("events", sql::columns_of(*entry, {{"at_us", at},
                                                        {"at_rfc3339", to_rfc3339(at)},
                                                        {"kind", detail["kind"].as_string()},
                                                        {"detail_json", detail.dump()}}));
}

// Drops blanks and empty pieces: "a, ,b" gives a and b. A list with nothing in it, such as ",",
// gives no value instead of an empty list, which would match no event at all.
std::optional<std::vector<std::string>> listed_kinds(std::string_view list) {
    std::vector<std::string> kinds;
    for (const std::string_view piece : split(list, ',')) {
        if (const std::string_view kind = trim(piece); !kind.empty()) {
            kinds.emplace_back(kind);
        }
    }
    return kinds.empty() ? std::nullopt : std::optional(kinds);
}

/// The rows that an owner sees: those of no call, and those of the owner's calls. A call without a row has no owner.
constexpr std::string_view in_scope = "FROM events e LEFT JOIN calls c ON c.id = e.call_id "
                                      "WHERE (e.call_id IS NULL OR c.owner_account_id IS ?)";

Result<std::vector<StoredEvent>> select_events(sql::Connection& db, const Owner& owner, const EventQuery& filter) {
    sql::Query query{
        fmt::format("SELECT e.id, e.at_rfc3339, e.kind, e.account_id, e.call_id, e.level, e.summary, e.detail_json {}",
                    in_scope),
        {owner}};
    query.add_if("AND e.account_id = ?", filter.account_id);
    query.add_if("AND e.call_id = ?", filter.call_id);
    // The kinds travel as one JSON array, so a single placeholder serves a list of any length.
    query.add_if("AND e.kind IN (SELECT value FROM json_each(?))", filter.kinds.and_then(listed_kinds));
    TRY(query.add_time_if("AND e.at_us >= ?", filter.since, "since"));
    TRY(query.add_time_if("AND e.at_us < ?", filter.until, "until"));
    query.add_if("AND e.id < ?", filter.before_id);
    query.add_if("AND e.id > ?", filter.after_id);
    // The id sets the order and also bounds the pages, so before_id and after_id continue exactly
    // where a page stopped.
    query.add(filter.order == "asc" ? "ORDER BY e.id LIMIT ?" : "ORDER BY e.id DESC LIMIT ?",
              std::min(filter.limit.value_or(default_page_size), max_page_size));
    return db.all<StoredEvent>(query.text, query.values);
}

Result<uint64_t> sweep(sql::Connection& db) {
    TRY_ASSIGN(const uint64_t too_old, db.execute("DELETE FROM events WHERE at_us < ?", {utc_now() - retention_age}));
    // The subquery finds the newest row beyond the limit. With ids 1 to 10,005 and no gaps, offset
    // 10,000 lands on id 5, and rows 1 to 5 go. With 10,000 rows or fewer it gives NULL, and
    // nothing is deleted. Running after the age limit, it counts only the rows which that left.
    TRY_ASSIGN(const uint64_t too_many,
               db.execute("DELETE FROM events WHERE id <= (SELECT id FROM events ORDER BY id DESC LIMIT 1 OFFSET ?)",
                          {retention_rows}));
    return too_old + too_many;
}

} // namespace

Task<Result<>> Db::insert_event(BusEvent event) const {
    return state_->run("insert_event",
                       [event = std::move(event)](sql::Connection& db) { return persist_event(db, event); });
}

Task<Result<std::vector<StoredEvent>>> Db::query_events(Owner owner, EventQuery query) const {
    return after(flush(),
                 state_->run("query_events", [=](sql::Connection& db) { return select_events(db, owner, query); }));
}

Task<Result<uint64_t>> Db::clear_events(Owner owner, std::optional<AccountId> account_id) const {
    sql::Query statement{fmt::format("DELETE FROM events WHERE id IN (SELECT e.id {})", in_scope), {owner}};
    // This condition stands outside the subquery, so it names the column of events without the
    // alias.
    statement.add_if("AND account_id = ?", account_id);
    return after(flush(), state_->execute("clear_events", statement.text, statement.values));
}

Task<Result<uint64_t>> Db::sweep_events() const {
    return state_->run("sweep_events", sweep);
}

} // namespace tarnvel::daemon
