/*
 * Decides from the headers alone whether a request may go on. host_origin_guard compares Host with
 * the list made by build_allowed_hosts and then checks Origin, and auth_guard checks the bearer
 * token. Both return an empty optional to let the request pass, and write refusals to the
 * throttled log they are given.
 */
#include "daemon/api/guards.h"

#include "base/crypto.h"

namespace tarnvel::daemon {
namespace {

bool is_readable(std::string_view value) {
    // Accepts tab and printable ASCII. Bytes from 0x80 up fail whether char is signed or not: they
    // are either negative or above 0x7E. An empty value passes.
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_allowed_origin(std::string_view origin) {
    const auto is_page_at = [&](std::string_view host) {
        return origin.starts_with(host) && (origin.size() == host.size() || origin[host.size()] == ':');
    };
    return is_readable(origin) &&
           (origin == "null" || origin.starts_with("file://") || origin.starts_with("app://tarnvel") ||
            is_page_at("http://localhost") || is_page_at("http://127.0.0.1"));
}

/// A value with a byte that no header may carry counts as absent.
std::optional<std::string_view> readable_header(const http::Request& request, std::string_view name) {
    const auto value = request.headers.get(name);
    return value && is_readable(*value) ? value : std::nullopt;
}

} // namespace

std::vector<std::string> build_allowed_hosts(const std::string& address) {
    const std::string port = address.substr(address.rfind(':') + 1);
    std::vector<std::string> hosts{"127.0.0.1:" + port, "localhost:" + port};
    if (address != hosts.front()) {
        hosts.push_back(address);
    }
    return hosts;
}

std::optional<Response> host_origin_guard(const http::Request& request, std::span<const std::string> allowed_hosts,
                                          ThrottledLog& refusals) {
    const auto host = readable_header(request, "Host");
    // An Origin that is not readable is no absent one: a page's may hold any byte, and it is refused.
    const auto origin = request.headers.get("Origin");
    const auto reject = [&](const std::string& reason) {
        refusals.warn(api_logger, "rejected request: " + reason,
                      {{"path", excerpt(request.path)},
                       {"host", diagnostic(host.transform(excerpt))},
                       {"origin", diagnostic(origin.transform(excerpt))}});
        return text(Status::forbidden, reason);
    };
    if (!host) {
        return reject("missing Host header");
    }
    // The match is exact, port included, so a loopback name with another port is refused.
    if (std::ranges::find(allowed_hosts, *host) == allowed_hosts.end()) {
        return reject("disallowed Host");
    }
    // A request without an Origin passes, since clients other than browsers often send none.
    if (origin && !is_allowed_origin(*origin)) {
        return reject("disallowed Origin");
    }
    return std::nullopt;
}

std::optional<Response> auth_guard(const http::Request& request, std::string_view token, ThrottledLog& refusals) {
    constexpr std::string_view scheme = "Bearer ";
    const std::string_view value = readable_header(request, "Authorization").value_or("");
    // The comparison takes constant time so that the delay of a refusal does not tell how much of
    // a guessed token was right. A missing header has become an empty string, which fails the
    // scheme test.
    if (value.starts_with(scheme) && equals_in_constant_time(value.substr(scheme.size()), token)) {
        return std::nullopt;
    }
    refusals.warn(api_logger, "rejected unauthenticated API request", {{"path", excerpt(request.path)}});
    return Response{.status = Status::unauthorized};
}

} // namespace tarnvel::daemon
