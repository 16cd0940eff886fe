#pragma once

#include "base/async/clock.h"
#include "base/http/server.h"
#include "platform-client/error.h"

/// Browser sign-in: the platform's login page sends the browser back to a listener on this machine, with a token.
namespace tarnvel::platform {

struct PendingLogin {
    /// For the browser to open.
    std::string url;
    /// Known only to this attempt and its browser, so that no other page can complete it.
    std::string state;
    Instant deadline;
    http::Listener listener;
};

/// Starts listening on a free port of 127.0.0.1. `source` tells the user which machine is asking.
Task<PlatformResult<PendingLogin>> build_login_url(std::string base_url, std::string client_name, std::string source,
                                                   Duration time_limit);

/// The token that the browser brings. The first GET of "/callback" that carries the attempt's state, sent to the
/// listener's own address, decides; nothing else that connects has any effect. The listener is closed on return; a
/// stop ends the attempt as `Cancelled`.
Task<PlatformResult<std::string>> await_login_token(PendingLogin login, StopToken stop);

} // namespace tarnvel::platform
