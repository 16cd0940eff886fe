#pragma once

#include "base/async/stop.h"
#include "base/error.h"

namespace tarnvel::sip {

struct SrvTarget {
    /// Without a trailing dot.
    std::string target;
    uint16_t priority;
    uint16_t weight;
    uint16_t port;
};

/// Asks the name servers of the system's resolver configuration. A name without records gives an empty list.
/// Blocks until the answer, the resolver's time-out or the stop.
Result<std::vector<SrvTarget>> query_srv(const std::string& name, const StopToken& stop);

} // namespace tarnvel::sip
