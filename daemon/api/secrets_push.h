#pragma once

#include "daemon/api/reply.h"
#include "daemon/api/state.h"
#include "daemon/secrets/secret_store.h"

namespace tarnvel::daemon {

struct SecretsPush {
    /// The platform credential under its own key, and each SIP password under its account's id.
    Secrets secrets;
    static constexpr JsonRules json_rules{.defaulted = "secrets", .secret = "secrets"};
};
BOOST_DESCRIBE_STRUCT(SecretsPush, (), (secrets))

/// Takes the secrets that the desktop app keeps, restores the sign-in and starts the lines.
Task<Reply> push_secrets_handler(ApiState state, SecretsPush body);

} // namespace tarnvel::daemon
