#pragma once

#include "base/json/codec.h"

namespace tarnvel::daemon {

/// The signed-in user. It carries no token, so it may be shown.
struct PlatformIdentity {
    bool operator==(const PlatformIdentity&) const = default;

    std::string account_id;
    std::string login;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string role;
    std::string tier;
    std::optional<std::string> pro_expires_at;
    std::string base_url;
};
BOOST_DESCRIBE_STRUCT(PlatformIdentity, (), (account_id, login, name, email, role, tier, pro_expires_at, base_url))

/// What the secret store holds, as JSON, under `platform_token_key`.
struct StoredCredential {
    bool operator==(const StoredCredential&) const = default;

    std::string base_url;
    std::string token;
};
BOOST_DESCRIBE_STRUCT(StoredCredential, (), (base_url, token))

} // namespace tarnvel::daemon
