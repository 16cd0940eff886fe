#pragma once

#include "base/throttled_warning.h"
#include "daemon/api/reply.h"

#include <map>

/// What stands between a request and the router. Each guard gives its refusal, or nothing to let the request pass.
namespace tarnvel::daemon {

/// Any local process may send what the guards refuse, as fast as it likes: each kind of refusal is logged at most
/// once a minute. Used on the server's strand.
class RefusalLog {
public:
    ThrottledWarning& of(std::string_view message);

private:
    std::map<std::string, ThrottledWarning, std::less<>> warnings_;
};

/// The Host values that name a listener at this address.
std::vector<std::string> build_allowed_hosts(const std::string& address);

/// Keeps web pages out, also those that rebind a name of their own to the loopback address.
std::optional<Response> host_origin_guard(const http::Request& request, std::span<const std::string> allowed_hosts,
                                          RefusalLog& log);

std::optional<Response> auth_guard(const http::Request& request, std::string_view token, RefusalLog& log);

} // namespace tarnvel::daemon
