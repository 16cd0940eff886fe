#pragma once

#include "base/throttled_warning.h"
#include "daemon/api/reply.h"

/// What stands between a request and the router. Each guard gives its refusal, or nothing to let the request pass.
namespace tarnvel::daemon {

/// The Host values that name a listener at this address.
std::vector<std::string> build_allowed_hosts(const std::string& address);

/// Keeps web pages out, also those that rebind a name of their own to the loopback address.
std::optional<Response> host_origin_guard(const http::Request& request, std::span<const std::string> allowed_hosts,
                                          ThrottledLog& refusals);

std::optional<Response> auth_guard(const http::Request& request, std::string_view token, ThrottledLog& refusals);

} // namespace tarnvel::daemon
