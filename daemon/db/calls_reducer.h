#pragma once

#include "daemon/db/calls.h"
#include "daemon/events/bus_event.h"

namespace tarnvel::daemon {

/// Folds the events of each call into its row. Events of a call that was never announced are dropped.
class CallsReducer {
public:
    static bool wants(const BusEvent& event);

    /// The finished call, when this event ends one and says why.
    std::optional<CallRecord> apply(const BusEvent& event);

private:
    struct PendingCall {
        CallRecord record;
        std::optional<Timestamp> answer_time;
    };

    void announce(const auto& call, CallDirection direction, std::string party);
    std::optional<CallRecord> change_state(const event::CallStateChanged& change);

    std::map<CallId, PendingCall> pending_;
};

} // namespace tarnvel::daemon
