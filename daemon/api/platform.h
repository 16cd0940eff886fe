#pragma once

#include "daemon/api/extract.h"

/// The platform session, the browser sign-in, and the requests made to the platform on a client's behalf.
namespace tarnvel::daemon {

struct StartReq {
    /// For this one sign-in.
    std::optional<std::string> base_url;
};
BOOST_DESCRIBE_STRUCT(StartReq, (), (base_url))

struct CompleteReq {
    std::string state;
};
BOOST_DESCRIBE_STRUCT(CompleteReq, (), (state))

struct SipProvidersQuery {
    std::optional<std::string> country;
};
BOOST_DESCRIBE_STRUCT(SipProvidersQuery, (), (country))

Task<Reply> get_platform_session_handler(ApiState state);
Task<Reply> refresh_platform_session_handler(ApiState state);

/// These three change whose lines and calls are in scope, so a call in progress refuses them.
Task<Reply> sign_out_handler(ApiState state);
Task<Reply> sign_in_start_handler(ApiState state, StartReq body);
Task<Reply> sign_in_complete_handler(ApiState state, CompleteReq body);

Task<Reply> platform_heartbeat_handler(ApiState state);
/// Only wakes cloud sync, which decides whether to pull.
Task<Reply> platform_refresh_handler(ApiState state);
Task<Reply> list_sip_providers_handler(ApiState state, Query<SipProvidersQuery> query, StopToken stop);
/// The stored credential, for the desktop app to keep between runs.
Task<Reply> get_platform_token_handler();

} // namespace tarnvel::daemon
