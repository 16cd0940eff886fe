/*
 * Reads and erases the stored activity events within the owner's scope. A read copies the
 * request's filters into the database query and hands the rows to event_log_page, which adds the
 * cursor for the next page; a clear returns how many events went.
 */
#include "daemon/api/logs.h"

#include "daemon/api/owner_scope.h"

namespace tarnvel::daemon {
namespace {

Response event_log_page(std::vector<StoredEvent> entries) {
    std::optional<int64_t> next_before_id;
    for (StoredEvent& entry : entries) {
        entry.detail = entry.detail.transform(&Json::sorted);
        // Keeps the smallest id, whichever way the rows are ordered: ids 7, 8, 9 and 9, 8, 7 both
        // give 7. Without entries the cursor stays empty.
        next_before_id = std::min(entry.id, next_before_id.value_or(entry.id));
    }
    return json(Json::object({{"entries", entries}, {"next_before_id", next_before_id}}));
}

} // namespace

Task<Reply> list_logs_handler(ApiState state, Query<LogQuery> query) {
    const Owner owner = co_await owner_scope(state);
    // Designated initializers must follow the order in which the target's members are declared, so
    // keep this order when adding a filter.
    auto entries = co_await state.db.query_events(owner, {.account_id = query.account_id,
                                                          .call_id = query.call_id,
                                                          .kinds = query.kind,
                                                          .since = query.since,
                                                          .until = query.until,
                                                          .before_id = query.before_id,
                                                          .after_id = query.after_id,
                                                          .order = query.order,
                                                          .limit = query.limit});
    if (!entries) {
        // The log gets the full error chain, the client only the message.
        api_logger.warn("log query failed", {{"err", entries.error().chain()}});
        co_return refuse(Status::bad_request, entries.error().message());
    }
    co_return event_log_page(std::move(*entries));
}

// Another platform account's activity is not the signed-in user's to erase.
Task<Reply> clear_logs_handler(ApiState state, Query<AccountFilter> filter) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const uint64_t deleted,
                  or_500(co_await state.db.clear_events(owner, filter.account_id), "log clear failed"));
    co_return json(Json::object({{"deleted", deleted}}));
}

} // namespace tarnvel::daemon
