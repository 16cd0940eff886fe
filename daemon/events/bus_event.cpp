/*
 * Converts an event to JSON and tells whether it is a DataChanged for one entity.
 */
#include "daemon/events/bus_event.h"

namespace tarnvel::daemon {

Json event_json(const BusEvent& event) {
    return event;
}

bool announces_change(const BusEvent& event, DataEntity entity) {
    const auto* change = std::get_if<event::DataChanged>(&event);
    return change && change->entity == entity;
}

} // namespace tarnvel::daemon
