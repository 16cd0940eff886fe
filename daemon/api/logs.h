/*
 * Declares the handlers for reading and clearing logged events, and the filters that a read
 * accepts.
 */
#pragma once

#include "daemon/api/account_filter.h"
#include "daemon/api/extract.h"

/// The activity log.
namespace tarnvel::daemon {

// Every field is optional, so a request may leave out any filter. A new field must also be added
// to the BOOST_DESCRIBE_STRUCT list to be visible to reflection.
struct LogQuery {
    std::optional<AccountId> account_id;
    std::optional<CallId> call_id;
    std::optional<std::string> kind;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<int64_t> before_id;
    std::optional<int64_t> after_id;
    std::optional<uint32_t> limit;
    std::optional<std::string> order;
};
BOOST_DESCRIBE_STRUCT(LogQuery, (), (account_id, call_id, kind, since, until, before_id, after_id, limit, order))

Task<Reply> list_logs_handler(ApiState state, Query<LogQuery> query);
Task<Reply> clear_logs_handler(ApiState state, Query<AccountFilter> filter);

} // namespace tarnvel::daemon
