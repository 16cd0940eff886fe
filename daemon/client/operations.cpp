/*
 * Carries out the account, call and sharing operations, each as one or more requests to the
 * daemon. Operations on a single call build their request through `call_request`, which can refuse
 * the id before anything is sent; the others use fixed paths with a JSON body or a query. The
 * coroutines take their arguments by value, because they still need them after being suspended.
 */
#include "daemon/client/operations.h"

#include "base/async/wait.h"

namespace tarnvel::daemon {
namespace {

// Counts before it looks, so that no account and several accounts each get an error of their own,
// and the search below is sure to find one.
Result<std::string> only_connected_account(std::span<const Json> accounts) {
    const auto connected = std::ranges::count_if(accounts, is_connected_account);
    if (connected == 0) {
        return fail("no connected SIP account — open Tarnvel Voice and make sure an account shows “registered”, or "
                    "pass --account <id>");
    }
    if (connected > 1) {
        return fail("more than one account is connected — pass --account <id> to choose one");
    }
    // Only a JSON string counts as an id: {"id":1} ends in the error below.
    if (const auto id = (*std::ranges::find_if(accounts, is_connected_account))["id"].as_string()) {
        return std::string(*id);
    }
    return fail("account is missing an id");
}

} // namespace

Result<http::ClientRequest> call_request(const DaemonClient& client, std::string method, std::string_view call_id,
                                         std::string_view action, const std::optional<Json>& body) {
    // A dot segment is folded away, escaped or not (RFC 3986 section 6.2.2).
    if (call_id == "." || call_id == "..") {
        return fail("'{}' is not a call id", call_id);
    }
    // Encoding keeps the id within one path segment: "../a?b#%" becomes "..%2Fa%3Fb%23%25".
    // `action` goes in as it is, so it must be a plain segment already.
    return api_request(client, std::move(method), fmt::format("/calls/{}/{}", http::percent_encode(call_id), action),
                       body);
}

Task<Result<Json>> fetch_accounts(const DaemonClient& client) {
    return get_json(client, "/settings/accounts");
}

// An element that is not an object, such as a bare 7, counts as not connected.
bool is_connected_account(const Json& account) {
    return account["state"].as_string() == "registered";
}

Task<Result<std::string>> pick_dial_account(DaemonClient client, std::optional<std::string> account_id) {
    CO_TRY_ASSIGN(const Json answer, co_await fetch_accounts(client));
    const auto accounts = elements_of(answer);
    // An empty text is still an id that was asked for, and is looked up as such.
    if (!account_id) {
        co_return only_connected_account(accounts);
    }
    // The id has to match exactly, "A" not being "a", but the account's state is not looked at:
    // one that is "failed" can be chosen by name.
    if (std::ranges::none_of(accounts, [&](const Json& account) { return account["id"].as_string() == *account_id; })) {
        co_return fail("no SIP account with id {}", *account_id);
    }
    co_return *account_id;
}

Task<Result<std::string>> post_dial(DaemonClient client, std::string to, std::string account_id) {
    auto request = api_request(client, "POST", "/calls/dial", Json::object({{"account_id", account_id}, {"to", to}}));
    // Replaces the limit that `api_request` set, by default 10 s, with the one for dialling, by
    // default 30 s.
    request.total_timeout = client.dial_timeout;
    CO_TRY_ASSIGN(auto response, co_await send_api_request(std::move(request)));
    CO_TRY_ASSIGN(const Json answer, with_context(co_await read_json(std::move(response)), "parsing dial response"));
    if (const auto id = answer["id"].as_string()) {
        co_return std::string(*id);
    }
    co_return fail("dial response missing call id");
}

Task<Result<Json>> fetch_live_calls(const DaemonClient& client, std::string account_id) {
    return get_json_query(client, "/calls/live", {{"account_id", std::move(account_id)}});
}

Task<Result<Json>> fetch_call_history(const DaemonClient& client, std::string account_id, std::optional<uint64_t> limit,
                                      std::string before) {
    // A missing limit becomes an empty text, which `get_json_query` drops; a limit of 0 is sent as
    // "0".
    return get_json_query(client, "/calls",
                          {{"account_id", std::move(account_id)},
                           {"limit", limit ? std::to_string(*limit) : ""},
                           {"before", std::move(before)}});
}

Task<Result<Json>> fetch_transcript(DaemonClient client, std::string call_id) {
    CO_TRY_ASSIGN(auto request, call_request(client, "GET", call_id, "transcript"));
    co_return co_await request_json(std::move(request));
}

Task<Result<std::string>> post_hangup(DaemonClient client, std::string call_id) {
    CO_TRY_ASSIGN(auto request, call_request(client, "POST", call_id, "hangup"));
    co_return co_await request_text(std::move(request));
}

Task<Result<std::string>> post_mute(DaemonClient client, std::string call_id, bool muted) {
    CO_TRY_ASSIGN(auto request, call_request(client, "POST", call_id, "mute", Json::object({{"muted", muted}})));
    co_return co_await request_text(std::move(request));
}

// For " 1 2#" it sends "1", "2" and "#", and gives "sent 3 digit(s)". The views below point into
// `digits`, which the coroutine holds until it ends.
Task<Result<std::string>> post_digits(DaemonClient client, std::string call_id, std::string digits, Duration gap) {
    size_t sent = 0;
    for (std::string_view rest = trim(digits); !rest.empty(); ++sent) {
        // One character may take several bytes, so the rest begins after `digit.size()` bytes and
        // not after one.
        const std::string_view digit = first_chars(rest, 1);
        rest = trim(rest.substr(digit.size()));
        // Waiting before each digit but the first leaves no idle gap after the last.
        if (sent > 0) {
            co_await wait_any(gap);
        }
        CO_TRY_ASSIGN(auto request, call_request(client, "POST", call_id, "dtmf", Json::object({{"digit", digit}})));
        // A refusal ends the loop with an error that names the digit; those before it have been
        // sent already.
        CO_TRY(with_context(co_await send_api_request(std::move(request)), "sending digit '{}'", digit));
    }
    co_return fmt::format("sent {} digit(s)", sent);
}

Task<Result<std::string>> stop_sharing(DaemonClient client, std::string call_id) {
    CO_TRY_ASSIGN(auto request, call_request(client, "DELETE", call_id, "share"));
    CO_TRY(co_await send_api_request(std::move(request)));
    co_return "stopped sharing";
}

} // namespace tarnvel::daemon
