#include "daemon/cli/commands.h"
#include "daemon/cli/output.h"
#include "daemon/client/discovery.h"
#include "daemon/client/event_stream.h"
#include "daemon/client/operations.h"
#include "daemon/events/words.h"

namespace tarnvel::daemon {
namespace {

constexpr int exit_declined = 2;
constexpr int exit_call_failed = 3;
constexpr int exit_no_answer = 4;

int end_reason_exit_code(std::string_view text) {
    const auto reason = from_text<CallEndReason>(text);
    if (!reason) {
        return EXIT_FAILURE;
    }
    switch (*reason) {
        using enum CallEndReason;
    case HangupLocal:
    case HangupRemote:
        return EXIT_SUCCESS;
    case RejectedLocal:
    case RejectedRemote:
        return exit_declined;
    case Failed:
    case ConnectionLost:
        return exit_call_failed;
    case Missed:
    case CancelledLocal:
        return exit_no_answer;
    case TransferredLocal:
        break;
    }
    return EXIT_FAILURE;
}

bool has_ended(const Json& event) {
    return event["state"].as_string() == to_text(CallState::Ended);
}

std::string describe_state(const Json& event) {
    std::string line(text_or(event["state"], ""));
    if (const auto reason = event["reason"].as_string(); reason && has_ended(event)) {
        line += fmt::format(" ({})", *reason);
        if (const auto error = event["error"].as_string()) {
            line += fmt::format(": {}", *error);
        }
    }
    return line;
}

Task<Result<int>> follow_call_events(EventStream events, std::string call_id, bool json) {
    while (true) {
        CO_TRY_ASSIGN(const auto next, co_await events.next());
        if (!next) {
            co_return EXIT_FAILURE;
        }
        const Json& event = *next;
        if (event["kind"].as_string() != "call_state_changed" || event["id"].as_string() != call_id) {
            continue;
        }
        CO_TRY(json ? print_json(event) : print_line(describe_state(event)));
        if (has_ended(event)) {
            co_return end_reason_exit_code(text_or(event["reason"], ""));
        }
    }
}

} // namespace

Task<Result<int>> place_outbound_call(PlaceArgs args) {
    if (!args.to) {
        co_return fail(
            "specify who to call, e.g. `call +14155550123`, or use a subcommand like `call list` (see `call --help`)");
    }
    const auto client = co_await connect_to_daemon();
    if (!client) {
        co_return fail(args.launch ? Error("--launch isn't supported on this platform — open Tarnvel Voice manually")
                                         .context("trying to open Tarnvel Voice")
                                   : client.error());
    }
    CO_TRY_ASSIGN(const std::string account_id, co_await pick_dial_account(*client, args.account));

    if (!args.wait) {
        CO_TRY_ASSIGN(const std::string call_id, co_await post_dial(*client, *args.to, account_id));
        CO_TRY(args.json ? print_json(Json::object({{"id", call_id}})) : print_line(call_id));
        co_return EXIT_SUCCESS;
    }

    // The call's first events are published before the dial is answered.
    CO_TRY_ASSIGN(EventStream events, co_await open_event_stream(*client));
    CO_TRY_ASSIGN(const std::string call_id, co_await post_dial(*client, *args.to, account_id));
    if (!args.json) {
        print_notice(fmt::format("Calling {} — call {}", *args.to, call_id));
    }
    co_return co_await follow_call_events(std::move(events), call_id, args.json);
}

} // namespace tarnvel::daemon
