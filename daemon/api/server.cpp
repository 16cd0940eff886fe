#include "daemon/api/server.h"

#include "daemon/api/guards.h"
#include "daemon/api/router.h"

namespace tarnvel::daemon {
namespace {

struct Api {
    Task<Response> guarded(http::Request request) const {
        if (auto refusal = host_origin_guard(request, allowed_hosts)) {
            co_return std::move(*refusal);
        }
        if (auto refusal = auth_guard(request, token)) {
            co_return std::move(*refusal);
        }
        co_return co_await route_request(state, std::move(request));
    }

    Task<Response> with_cors(http::Request request) const {
        Response response;
        if (request.method == "OPTIONS") {
            response.headers = {{"access-control-allow-methods", "*"}, {"access-control-allow-headers", "*"}};
        } else {
            response = co_await guarded(std::move(request));
        }
        response.headers.add("access-control-allow-origin", "*");
        response.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
        co_return response;
    }

    std::string token;
    std::vector<std::string> allowed_hosts;
    ApiState state;
};

} // namespace

Task<Result<>> serve_api(http::Listener listener, std::string token, ApiState state, StopToken stop) {
    boost::system::error_code unreadable;
    listener.local_endpoint(unreadable);
    if (unreadable) {
        co_return fail(Error(unreadable).context("reading bound API listener address"));
    }
    const std::string address = http::local_address(listener);
    const Api api{std::move(token), build_allowed_hosts(address), std::move(state)};
    api_logger.info("API serving", {{"bind", address}});
    co_await http::serve(
        std::move(listener), [&api](http::Request request) { return api.with_cors(std::move(request)); },
        std::move(stop));
    co_return success;
}

} // namespace tarnvel::daemon
