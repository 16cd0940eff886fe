#pragma once

#include "daemon/events/words.h"

namespace tarnvel::daemon {

/// The query string of an operation that can be confined to one SIP account.
struct AccountFilter {
    std::optional<AccountId> account_id;
};
BOOST_DESCRIBE_STRUCT(AccountFilter, (), (account_id))

} // namespace tarnvel::daemon
