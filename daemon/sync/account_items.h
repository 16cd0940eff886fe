#pragma once

#include "daemon/db/accounts.h"
#include "platform-client/sync.h"

/// A SIP account between its stored form and the platform's.
namespace tarnvel::daemon {

platform::AccountSyncItem to_account_item(const AccountSyncRecord& account);

/// Nothing when the id is no UUID. A time that cannot be read counts as 0, so it overwrites no row.
std::optional<AccountSyncRecord> from_account_item(const platform::VoiceAccountRecord& item);

} // namespace tarnvel::daemon
