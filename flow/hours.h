#pragma once

#include "base/timestamp.h"
#include "flow/document.h"

namespace tarnvel::flow {

BOOST_DEFINE_ENUM_CLASS(HoursStatus, Open, Closed)

struct HoursError {
    enum class Kind { UnknownTimezone, BadTime, BadDate, RangeOrder };

    const std::string& message() const { return text; }

    Kind kind;
    std::string text;
};

/// By the clocks of the node's zone: the first exception for that date decides, or else the weekday's ranges.
/// Never fails for a node that has passed `check_hours`.
Result<HoursStatus, HoursError> hours_open_at(const node::Hours& node, Timestamp instant);

/// The first problem of the zone, the weekdays from Monday on, or the exceptions.
Result<void, HoursError> check_hours(const node::Hours& node);

} // namespace tarnvel::flow
