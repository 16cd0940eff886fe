#pragma once

#include "daemon/events/words.h"

namespace tarnvel::daemon {

struct AccountStatus {
    bool operator==(const AccountStatus&) const = default;

    AccountState state = AccountState::Stopped;
    /// Why it has failed.
    std::optional<std::string> error;
};

} // namespace tarnvel::daemon
