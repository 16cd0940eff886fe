/*
 * Finds the route for a request, has its parameters extracted and runs its handler. The path is
 * chosen first and the method second, so a known path with a wrong method gives 405, not 404. A
 * refusal becomes plain text here.
 */
#include "daemon/api/router.h"

namespace tarnvel::daemon {
namespace {

using Captures = RoutedRequest::Captures;

/// Segments are compared before they are decoded, so that "%2F" never separates two.
std::optional<Captures> match(std::string_view pattern, std::span<const std::string_view> segments) {
    const auto wanted = split(pattern, '/');
    if (wanted.size() != segments.size()) {
        return std::nullopt;
    }
    Captures captures;
    for (size_t i = 0; i < wanted.size(); ++i) {
        // An empty segment never fills a capture, so "/calls//recording" does not match
        // "/calls/{id}/recording".
        if (wanted[i].starts_with('{') && !segments[i].empty()) {
            captures.emplace_back(wanted[i].substr(1, wanted[i].size() - 2), http::percent_decode(segments[i]));
        } else if (wanted[i] != segments[i]) {
            return std::nullopt;
        }
    }
    return captures;
}

struct MatchedPath {
    std::string_view pattern;
    Captures captures;
};

std::optional<MatchedPath> match_path(std::string_view path) {
    const auto segments = split(path, '/');
    std::optional<MatchedPath> best;
    for (const Route& route : routes()) {
        if (auto captures = match(route.path, segments);
            captures && (!best || captures->size() < best->captures.size())) {
            best = MatchedPath{route.path, std::move(*captures)};
        }
    }
    return best;
}

// Owns the request in its frame until the handler is done.
Task<Reply> run(const Route& route, RoutedRequest request) {
    CO_TRY_ASSIGN(Task<Reply> handler, route.start(request));
    co_return co_await std::move(handler);
}

} // namespace

Task<Response> route_request(ApiState state, http::Request request) {
    auto path = match_path(request.path);
    if (!path) {
        co_return Response{.status = Status::not_found};
    }
    std::vector<std::string_view> allowed;
    for (const Route& route : routes()) {
        if (route.path != path->pattern) {
            continue;
        }
        if (route.method == request.method || (route.method == "GET" && request.method == "HEAD")) {
            Reply reply = co_await run(route, {state, request, std::move(path->captures)});
            co_return reply ? std::move(*reply) : text(reply.error().status, reply.error().sentence);
        }
        // Gathered for the `allow` header: POST to "/calls" is told "GET,HEAD,DELETE".
        allowed.push_back(route.method == "GET" ? "GET,HEAD" : route.method);
    }
    co_return Response{.status = Status::method_not_allowed,
                       .headers = {{"allow", fmt::format("{}", fmt::join(allowed, ","))}}};
}

} // namespace tarnvel::daemon
