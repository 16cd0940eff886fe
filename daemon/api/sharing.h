#pragma once

#include "daemon/api/extract.h"

/// Sharing a call's recording by link. The share lives on the platform; the recording's row mirrors what was last
/// heard of it, and is written only after the platform has answered.
namespace tarnvel::daemon {

struct ShareAudience {
    std::string visibility;
};
BOOST_DESCRIBE_STRUCT(ShareAudience, (), (visibility))

struct ShareReq : ShareAudience, ShareOptions {
    std::optional<std::string> expires_at;
};
BOOST_DESCRIBE_STRUCT(ShareReq, (ShareAudience, ShareOptions), (expires_at))

/// Answers from the mirror when the platform cannot be asked.
Task<Reply> get_share_handler(ApiState state, CallId id, StopToken stop);
/// Replaces the whole share.
Task<Reply> share_handler(ApiState state, CallId id, ShareReq body, StopToken stop);
Task<Reply> unshare_handler(ApiState state, CallId id, StopToken stop);

} // namespace tarnvel::daemon
