/*
 * Turns a tool name and its JSON arguments into daemon requests and gives back text for the
 * assistant. call_mcp_tool connects, finds the handler in a table and hands it the client and the
 * arguments. Handlers check their required arguments before they ask the daemon for anything, so
 * an incomplete call has no effect. The first failure ends a handler and becomes its result.
 * Answers fetched as JSON share one formatter, while hang-up and mute answer with a short line.
 */
#include "daemon/mcp/tools.h"

#include "daemon/client/discovery.h"
#include "daemon/client/operations.h"
#include "daemon/client/share_controls.h"

namespace tarnvel::daemon {
namespace {

using ToolText = Task<Result<std::string>>;

// A missing argument and one that is not a string both give nothing, so a required argument of the
// wrong type is reported as missing.
std::optional<std::string> optional_text_arg(const Json& arguments, std::string_view name) {
    return std::optional<std::string>(arguments[name].as_string());
}

Result<std::string> required_text_arg(const Json& arguments, std::string_view name) {
    if (auto text = optional_text_arg(arguments, name)) {
        return std::move(*text);
    }
    return fail("missing required argument '{}'", name);
}

// Owns the request until it is answered. A failure passes through unchanged.
ToolText pretty(Task<Result<Json>> request) {
    CO_TRY_ASSIGN(const Json answer, co_await std::move(request));
    co_return answer.sorted().dump_pretty();
}

// Builds the whole body before anything is sent. With visibility "public" and no confirm_public it
// stops at the refusal, whose text tells the assistant to ask the user and how to retry; any other
// visibility needs no confirmation.
Result<Json> share_body(const Json& arguments) {
    TRY_ASSIGN(const std::string visibility, required_text_arg(arguments, "visibility"));
    if (visibility == "public" && arguments["confirm_public"].as_bool() != true) {
        return fail("refusing to make this recording public without confirm_public=true. Public means anyone with the "
                    "link can listen — calls often contain personal details. Confirm with the user, then retry with "
                    "confirm_public=true.");
    }
    TRY_ASSIGN(Json body, share_control_members(arguments));
    body.set("visibility", visibility);
    if (const Json* emails = arguments.find("invited_emails")) {
        body.set("invited_emails", *emails);
    }
    // Only the type is checked here. A missing or null expiry leaves the member out, a string is
    // passed on as it is, and a number such as 5 fails with "got '5'".
    if (const Json& expiry = arguments["expires_at"]; expiry.as_string()) {
        body.set("expires_at", expiry);
    } else if (!expiry.is_null()) {
        return fail("expires_at must be an RFC 3339 time as a string, got '{}'", expiry.dump());
    }
    return body;
}

ToolText list_accounts(DaemonClient client, Json) {
    return pretty(fetch_accounts(client));
}

ToolText place_call(DaemonClient client, Json arguments) {
    CO_TRY_ASSIGN(const auto to, required_text_arg(arguments, "to"));
    // The account is settled before dialling, so a failed choice places no call.
    CO_TRY_ASSIGN(const auto account_id,
                  co_await pick_dial_account(client, optional_text_arg(arguments, "account_id")));
    CO_TRY_ASSIGN(const auto call_id, co_await post_dial(client, to, account_id));
    co_return Json::object({{"call_id", call_id}}).dump();
}

ToolText list_live_calls(DaemonClient client, Json arguments) {
    return pretty(fetch_live_calls(client, optional_text_arg(arguments, "account_id").value_or("")));
}

ToolText list_history(DaemonClient client, Json arguments) {
    return pretty(fetch_call_history(client, optional_text_arg(arguments, "account_id").value_or(""),
                                     arguments["limit"].as_integer<uint64_t>(),
                                     optional_text_arg(arguments, "before").value_or("")));
}

ToolText hangup_call(DaemonClient client, Json arguments) {
    CO_TRY_ASSIGN(const auto call_id, required_text_arg(arguments, "call_id"));
    CO_TRY_ASSIGN(const auto word, co_await post_hangup(client, call_id));
    co_return "hangup: " + word;
}

ToolText send_dtmf(DaemonClient client, Json arguments) {
    CO_TRY_ASSIGN(const auto call_id, required_text_arg(arguments, "call_id"));
    CO_TRY_ASSIGN(const auto digits, required_text_arg(arguments, "digits"));
    co_return co_await post_digits(client, call_id, digits, Duration::zero());
}

ToolText mute_call(DaemonClient client, Json arguments) {
    CO_TRY_ASSIGN(const auto call_id, required_text_arg(arguments, "call_id"));
    // Tested for presence, not for truth: false is a valid request, which unmutes.
    const auto muted = arguments["muted"].as_bool();
    if (!muted) {
        co_return fail("missing required boolean argument 'muted'");
    }
    CO_TRY_ASSIGN(const auto word, co_await post_mute(client, call_id, *muted));
    co_return fmt::format("{}: {}", *muted ? "mute" : "unmute", word);
}

ToolText get_transcript(DaemonClient client, Json arguments) {
    CO_TRY_ASSIGN(const auto call_id, required_text_arg(arguments, "call_id"));
    co_return co_await pretty(fetch_transcript(client, call_id));
}

ToolText share_recording(DaemonClient client, Json arguments) {
    CO_TRY_ASSIGN(const auto call_id, required_text_arg(arguments, "call_id"));
    CO_TRY_ASSIGN(const Json body, share_body(arguments));
    // The body has passed its checks by now, so an unconfirmed public share does not become a
    // request.
    CO_TRY_ASSIGN(auto request, call_request(client, "POST", call_id, "share", body));
    co_return co_await pretty(request_optional_json(std::move(request)));
}

ToolText revoke_recording_share(DaemonClient client, Json arguments) {
    CO_TRY_ASSIGN(const auto call_id, required_text_arg(arguments, "call_id"));
    co_return co_await stop_sharing(client, call_id);
}

// Every handler needs this exact signature, which is why list_accounts takes arguments that it
// ignores.
struct Tool {
    std::string_view name;
    ToolText (*call)(DaemonClient, Json);
};

// A handler can be called only through its row here, and the name must match the caller's text
// exactly, case included.
constexpr Tool tools[] = {
    {"list_accounts", list_accounts},
    {"place_call", place_call},
    {"list_live_calls", list_live_calls},
    {"list_history", list_history},
    {"hangup_call", hangup_call},
    {"send_dtmf", send_dtmf},
    {"mute_call", mute_call},
    {"get_transcript", get_transcript},
    {"share_recording", share_recording},
    {"revoke_recording_share", revoke_recording_share},
};

} // namespace

ToolText call_mcp_tool(std::string name, Json arguments) {
    // Connecting comes first, so when that fails even an unknown tool name reports the connection
    // failure.
    CO_TRY_ASSIGN(DaemonClient client, co_await connect_to_daemon());
    const auto* tool = std::ranges::find(tools, name, &Tool::name);
    if (tool == std::end(tools)) {
        co_return fail("unknown tool: {}", name);
    }
    co_return co_await tool->call(std::move(client), std::move(arguments));
}

} // namespace tarnvel::daemon
