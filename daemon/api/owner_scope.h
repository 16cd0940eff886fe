#pragma once

#include "daemon/api/state.h"

namespace tarnvel::daemon {

/// How long a request that comes right after start-up waits for the stored sign-in to be restored.
inline constexpr Duration restore_wait_limit = 5s;

/// Whose rows a request may see: the signed-in user's, or while signed out the unclaimed ones, never both.
inline Task<Owner> owner_scope(ApiState state) {
    co_await state.platform.wait_restored(restore_wait_limit);
    co_return state.platform.platform_account_id();
}

} // namespace tarnvel::daemon
