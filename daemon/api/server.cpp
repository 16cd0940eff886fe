#include "daemon/api/server.h"

#include "daemon/api/guards.h"
#include "daemon/api/router.h"

#include <sys/resource.h>

namespace tarnvel::daemon {
namespace {

/// A quarter of the descriptors at most, so that calls, recordings, the database and the sound devices always
/// find theirs, however many connections strangers open.
http::ServerLimits api_limits() {
    constexpr size_t most_connections = 512;
    rlimit descriptors{};
    http::ServerLimits limits;
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        limits.connections = std::clamp<size_t>(descriptors.rlim_cur / 4, 1, most_connections);
    }
    return limits;
}

void add_cors_headers(Response& response) {
    response.headers.add("access-control-allow-origin", "*");
    response.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
}

struct Api {
    /// CORS answers a preflight itself; the guards look at the head alone, so that no stranger's body is read.
    std::optional<Response> admit(const http::Request& request) {
        std::optional<Response> refusal;
        if (request.method == "OPTIONS") {
            refusal =
                Response{.headers = {{"access-control-allow-methods", "*"}, {"access-control-allow-headers", "*"}}};
        } else {
            refusal = host_origin_guard(request, allowed_hosts, refusals);
            if (!refusal) {
                refusal = auth_guard(request, token, refusals);
            }
        }
        if (refusal) {
            add_cors_headers(*refusal);
        }
        return refusal;
    }

    Task<Response> answer(http::Request request) const {
        Response response = co_await route_request(state, std::move(request));
        add_cors_headers(response);
        co_return response;
    }

    std::string token;
    std::vector<std::string> allowed_hosts;
    ApiState state;
    /// What the guards refuse, from whichever local process it comes.
    ThrottledLog refusals;
};

} // namespace

Task<Result<>> serve_api(http::Listener listener, std::string token, ApiState state, StopToken stop) {
    boost::system::error_code unreadable;
    listener.local_endpoint(unreadable);
    if (unreadable) {
        co_return fail(Error(unreadable).context("reading bound API listener address"));
    }
    const std::string address = http::local_address(listener);
    Api api{std::move(token), build_allowed_hosts(address), std::move(state)};
    api_logger.info("API serving", {{"bind", address}});
    co_await http::serve(
        std::move(listener), [&api](http::Request request) { return api.answer(std::move(request)); }, std::move(stop),
        [&api](const http::Request& request) { return api.admit(request); }, api_limits());
    co_return success;
}

} // namespace tarnvel::daemon
