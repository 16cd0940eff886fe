#pragma once

#include "daemon/api/extract.h"

namespace tarnvel::daemon {

/// One handler under one method and path. A "{name}" in the path captures one segment.
struct Route {
    template <class... Parameters>
    Route(std::string_view route_method, std::string_view route_path, Task<Reply> (*handler)(Parameters...))
        : method(route_method),
          path(route_path),
          start([handler](RoutedRequest& request) { return bind<Parameters...>(request, handler); }) {}

    std::string_view method;
    std::string_view path;
    std::function<Result<Task<Reply>, Refusal>(RoutedRequest&)> start;

private:
    /// Extracts the parameters from left to right, and stops at the first that is refused.
    template <class... Missing>
    static Result<Task<Reply>, Refusal> bind(RoutedRequest& request, auto handler, auto&&... taken) {
        if constexpr (sizeof...(Missing) == 0) {
            return handler(std::forward<decltype(taken)>(taken)...);
        } else {
            return bind_next<Missing...>(request, handler, std::forward<decltype(taken)>(taken)...);
        }
    }

    template <class Next, class... Missing>
    static Result<Task<Reply>, Refusal> bind_next(RoutedRequest& request, auto handler, auto&&... taken) {
        TRY_ASSIGN(Next next, request.extract<Next>());
        return bind<Missing...>(request, handler, std::forward<decltype(taken)>(taken)..., std::move(next));
    }
};

/// Every operation of the API.
std::span<const Route> routes();

/// Answers with the request's route, or with 404 or 405. A literal segment wins over a capture; GET also takes HEAD.
Task<Response> route_request(ApiState state, http::Request request);

} // namespace tarnvel::daemon
