#pragma once

#include "platform-client/client.h"

namespace tarnvel::platform {

/// The user that a token belongs to.
struct PlatformMe {
    std::string id;
    std::string login;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string role;
    std::string tier;
    std::optional<std::string> pro_expires_at;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(PlatformMe, (), (id, login, name, email, role, tier, pro_expires_at))

Task<PlatformResult<PlatformMe>> fetch_me(PlatformClient client, StopToken stop);
/// Makes the client's own token worthless.
Task<PlatformResult<>> revoke_current_token(PlatformClient client, StopToken stop);

} // namespace tarnvel::platform
