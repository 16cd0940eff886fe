#pragma once

#include "daemon/events/words.h"

namespace tarnvel::daemon {

/// The local copy of a call flow that is published on the platform.
struct StoredFlowDefinition {
    std::string id;
    Owner owner_account_id;
    std::string name;
    int64_t version = 0;
    std::string yaml;
    TimestampUs updated_at;
};
BOOST_DESCRIBE_STRUCT(StoredFlowDefinition, (), (id, owner_account_id, name, version, yaml, updated_at))

/// Which version of a flow is stored, without its document.
struct StoredFlowVersion {
    std::string id;
    int64_t version = 0;
};
BOOST_DESCRIBE_STRUCT(StoredFlowVersion, (), (id, version))

} // namespace tarnvel::daemon
