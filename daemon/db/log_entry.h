#pragma once

#include "daemon/events/bus_event.h"

namespace tarnvel::daemon {

BOOST_DEFINE_ENUM_CLASS(EventLevel, Info, Error)

/// How the activity log presents an event to the user.
struct LogEntry {
    std::optional<AccountId> account_id;
    std::optional<CallId> call_id;
    std::string summary;
    EventLevel level = EventLevel::Info;
};
BOOST_DESCRIBE_STRUCT(LogEntry, (), (account_id, call_id, summary, level))

/// Whether the log keeps events of this kind. The others are too fleeting.
bool is_logged(const BusEvent& event);
/// Nothing for a kind that is not logged.
std::optional<LogEntry> log_entry(const BusEvent& event);

} // namespace tarnvel::daemon
