#include "platform-client/oauth.h"

#include "base/async/one_shot.h"
#include "base/async/task_group.h"
#include "base/crypto.h"
#include "base/http/url.h"
#include "platform-client/client.h"

#include <algorithm>

namespace tarnvel::platform {
namespace {

using http::Status;
using Kind = PlatformClientError::Kind;
using Outcome = PlatformResult<std::string>;

constexpr size_t state_bytes = 24;
constexpr std::string_view callback_path = "/callback";

/// A browser names the host as the callback address does (RFC 9112 section 3.2); a page that reached the port
/// through a name of its own does not. A request with a second Host never gets this far.
bool is_for_us(const http::Headers& headers, std::string_view host) {
    return headers.get("host") == host;
}

Outcome read_callback(const http::Request& request, std::string_view host, std::string_view state) {
    const http::Query query = http::parse_query(request.query);
    const auto value_of = [&](std::string_view key) {
        const auto found = std::ranges::find(query, key, &http::Query::value_type::first);
        return found == query.end() ? std::nullopt : std::optional(found->second);
    };
    if (!is_for_us(request.headers, host) || !equals_in_constant_time(value_of("state").value_or(""), state)) {
        return fail(PlatformClientError{Kind::StateMismatch});
    }
    if (const auto error = value_of("error")) {
        return fail(PlatformClientError{Kind::Cancelled, escape_controls(excerpt(*error))});
    }
    std::string token = value_of("token").value_or("");
    if (token.empty()) {
        return fail(PlatformClientError{Kind::BadRequest, "the sign-in callback carried no token"});
    }
    return token;
}

/// Only fixed texts go into a page. Its address holds the token, so it is neither cached nor told to anyone.
http::Response page(Status status, std::string_view title, std::string_view advice) {
    return {.status = status,
            .headers = {{"content-type", "text/html; charset=utf-8"},
                        {"cache-control", "no-store"},
                        {"referrer-policy", "no-referrer"}},
            .body = fmt::format(R"(<!doctype html>
<html lang="en">
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<link rel="icon" href="data:,">
<title>{0}</title>
<body style="font-family: system-ui, sans-serif; text-align: center; margin-top: 20vh">
<h1>{0}</h1>
<p>{1}</p>
</body>
</html>
)",
                                title, advice)};
}

http::Response page_for(const Outcome& outcome) {
    constexpr std::string_view try_again = "Close this tab and start again from Tarnvel Voice.";
    if (outcome) {
        return page(Status::ok, "Sign-in received", "You can close this tab and return to Tarnvel Voice.");
    }
    switch (outcome.error().kind) {
    case Kind::Cancelled:
        return page(Status::ok, "Sign-in was cancelled", try_again);
    case Kind::StateMismatch:
        return page(Status::bad_request, "Sign-in security check failed", try_again);
    default:
        return page(Status::bad_request, "Sign-in failed", try_again);
    }
}

/// Any local process can find the port in the kernel's socket table, but only the browser that the login page sends
/// back knows the state. Whatever else comes is refused at its head, unread, and its connection is the first to go
/// when another needs room: nobody else's request may decide the attempt, or keep the user's browser out.
std::optional<http::Response> admit_browser(std::string_view host, std::string_view state,
                                            const http::Request& request) {
    if (request.path != callback_path) {
        return http::text(Status::not_found, "not found");
    }
    // The browser's GET has no body, and waiting for one would only hold a place.
    if (request.method != "GET" || request.headers.get("Content-Length").value_or("0") != "0" ||
        request.headers.get("Transfer-Encoding")) {
        return http::Response{.status = Status::method_not_allowed, .headers = {{"allow", "GET"}}};
    }
    if (const Outcome outcome = read_callback(request, host, state);
        !outcome && outcome.error().kind == Kind::StateMismatch) {
        return page_for(outcome);
    }
    return std::nullopt;
}

Task<http::Response> answer_browser(std::string host, std::string state, OneShot<Outcome> decision,
                                    http::Request request) {
    const Outcome outcome = read_callback(request, host, state);
    if (!decision.send(outcome)) {
        co_return page(Status::gone, "This sign-in is over", "You can close this tab.");
    }
    co_return page_for(outcome);
}

} // namespace

Task<PlatformResult<PendingLogin>> build_login_url(std::string base_url, std::string client_name, std::string source,
                                                   Duration time_limit) {
    auto listener = co_await http::listen("127.0.0.1:0");
    if (!listener) {
        co_return fail(PlatformClientError{Kind::Io, listener.error().chain()});
    }
    const std::string state = to_base64url(random_bytes(state_bytes));
    const std::string callback = fmt::format("http://{}{}", http::local_address(*listener), callback_path);
    const std::string query =
        http::encode_query({{"callback", callback}, {"state", state}, {"client", client_name}, {"source", source}});
    co_return PendingLogin{.url = fmt::format("{}/cli-login?{}", without_trailing_slashes(base_url), query),
                           .state = state,
                           .deadline = now() + time_limit,
                           .listener = std::move(*listener)};
}

Task<PlatformResult<std::string>> await_login_token(PendingLogin login, StopToken stop) {
    const OneShot<Outcome> decision;
    TaskGroup server(co_await asio::this_coro::executor);
    const std::string host = http::local_address(login.listener);
    server.spawn("sign-in callback",
                 http::serve(std::move(login.listener), std::bind_front(answer_browser, host, login.state, decision),
                             server.stop_token(), std::bind_front(admit_browser, host, login.state)));
    co_await wait_any(decision, login.deadline, stop);
    decision.close();
    co_await server.stop_and_join();

    if (auto outcome = decision.try_take()) {
        co_return std::move(*outcome);
    }
    co_return fail(stop.requested() ? PlatformClientError{Kind::Cancelled, "shutting down"}
                                    : PlatformClientError{Kind::Timeout});
}

} // namespace tarnvel::platform
