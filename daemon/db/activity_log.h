#pragma once

#include "daemon/events/words.h"

namespace tarnvel::daemon {

/// One row of the activity log.
struct StoredEvent {
    int64_t id = 0;
    std::string at;
    std::string kind;
    std::optional<AccountId> account_id;
    std::optional<CallId> call_id;
    std::string level;
    std::string summary;
    /// The whole event, as the event stream carried it.
    std::optional<Json> detail;
};
BOOST_DESCRIBE_STRUCT(StoredEvent, (), (id, at, kind, account_id, call_id, level, summary, detail))

struct EventQuery {
    std::optional<AccountId> account_id;
    std::optional<CallId> call_id;
    /// Between commas.
    std::optional<std::string> kinds;
    /// RFC 3339; `since` is inclusive and `until` is not.
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<int64_t> before_id;
    std::optional<int64_t> after_id;
    /// Newest first, unless this is "asc".
    std::optional<std::string> order;
    /// 200 unless given, and at most 1000.
    std::optional<uint32_t> limit;
};
BOOST_DESCRIBE_STRUCT(EventQuery, (), (account_id, call_id, kinds, since, until, before_id, after_id, order, limit))

} // namespace tarnvel::daemon
