/*
 * Runs `call` and its subcommands against the daemon and prints what comes back.
 * `run_call_command` sends a new call to `place_outbound_call`; for the rest it connects once and
 * visits the variant, which picks the `run` overload for the record. Queries hand their answer to
 * `print_answer` with a `describe_` function for the readable form, while actions print one line
 * once the request has succeeded.
 */
#include "daemon/cli/commands.h"
#include "daemon/cli/output.h"
#include "daemon/client/discovery.h"
#include "daemon/client/operations.h"

namespace tarnvel::daemon {
namespace {

constexpr Duration digit_gap = 120ms;

std::string describe_party(const Json& call) {
    // A direction other than "inbound", or none at all, gets the outgoing arrow: an inbound call
    // from alice reads "← alice", and an empty object reads "→ ?".
    return fmt::format("{} {}", call["direction"].as_string() == "inbound" ? "←" : "→", text_or(call["party"], "?"));
}

OutputLines describe_live_calls(const Json& calls) {
    return list_lines(calls, "No calls in progress.", [](const Json& call) {
        return fmt::format("  {}  [{}]  {}", describe_party(call), text_or(call["state"], "?"),
                           text_or(call["id"], "?"));
    });
}

OutputLines describe_history(const Json& page) {
    OutputLines lines = list_lines(page["items"], "No calls in history.", [](const Json& call) {
        return fmt::format("  {}  {}  {}  {}", describe_party(call), text_or(call["disposition"], "?"),
                           text_or(call["end_at"], ""), text_or(call["id"], "?"));
    });
    // The hint needs both a cursor and at least one row, so an empty page shows just the "No calls
    // in history." line.
    if (const auto next = page["next_before"].as_string(); next && !elements_of(page["items"]).empty()) {
        lines.insert(lines.end(), {"", fmt::format("More — next page: call history --before {}", *next)});
    }
    return lines;
}

OutputLines describe_transcript(const Json& segments) {
    return list_lines(segments, "(no transcript — live transcription was off for this call)", [](const Json& segment) {
        return fmt::format("[{}] {}", text_or(segment["channel"], "?"), text_or(segment["text"], ""));
    });
}

OutputLines describe_cleared_history(const Json& counts) {
    const uint64_t calls = count_or_zero(counts["calls"]);
    const uint64_t failed = count_or_zero(counts["recording_files_failed"]);
    // With 3 calls and 1 failed file this reads "cleared 3 call(s); 1 recording file(s) could not
    // be removed". Failed files change the wording but do not make the command fail.
    return {failed > 0 ? fmt::format("cleared {} call(s); {} recording file(s) could not be removed", calls, failed)
                       : fmt::format("cleared {} call(s) from history", calls)};
}

// The parameters are taken by value because the coroutine may still be suspended after its caller
// has returned. The reply is not looked at beyond success, so `done` is the caller's own wording.
Task<Result<>> post_action(DaemonClient client, std::string call_id, std::string action, std::string done) {
    CO_TRY_ASSIGN(auto request, call_request(client, "POST", call_id, action));
    CO_TRY(co_await send_api_request(std::move(request)));
    co_return print_line(done);
}

Task<Result<>> run(DaemonClient client, LiveCallsArgs args) {
    co_return print_answer(co_await fetch_live_calls(client, args.account.value_or("")), args.json,
                           describe_live_calls);
}

Task<Result<>> run(DaemonClient client, CallHistoryArgs args) {
    const auto page =
        co_await fetch_call_history(client, args.account.value_or(""), args.limit, args.before.value_or(""));
    co_return print_answer(page, args.json, describe_history);
}

Task<Result<>> run(DaemonClient client, AnswerArgs args) {
    // This overload is no coroutine itself. It moves its arguments into the frame of
    // `post_action`, so nothing refers back to `args` once it returns.
    return post_action(std::move(client), std::move(args.call_id), "answer", "answered");
}

Task<Result<>> run(DaemonClient client, RejectArgs args) {
    return post_action(std::move(client), std::move(args.call_id), "reject", "rejected");
}

Task<Result<>> run(DaemonClient client, HangupArgs args) {
    CO_TRY_ASSIGN(const std::string word, co_await post_hangup(client, args.call_id));
    co_return print_line(word.empty() ? "ok" : word);
}

Task<Result<>> run(DaemonClient client, MuteArgs args) {
    CO_TRY_ASSIGN(const std::string word, co_await post_mute(client, args.call_id, !args.off));
    const std::string fallback = args.off ? "unmuted" : "muted";
    co_return print_line(word.empty() ? fallback : word);
}

Task<Result<>> run(DaemonClient client, DtmfArgs args) {
    // Trimming serves only this check: "  " fails before a request is made, while "12 " is passed
    // on with its space.
    if (trim(args.digits).empty()) {
        co_return fail("no digits to send");
    }
    CO_TRY_ASSIGN(const std::string summary, co_await post_digits(client, args.call_id, args.digits, digit_gap));
    co_return print_line(summary);
}

Task<Result<>> run(DaemonClient client, TranscriptArgs args) {
    co_return print_answer(co_await fetch_transcript(client, args.call_id), args.json, describe_transcript);
}

Task<Result<>> run(DaemonClient client, ClearHistoryArgs args) {
    co_return print_answer(co_await request_json(api_request(client, "DELETE", "/calls")), args.json,
                           describe_cleared_history);
}

} // namespace

Task<Result<int>> run_call_command(CallArgs args) {
    // Handled before `connect_to_daemon`, so placing a call does not go through the connection
    // made below.
    if (const auto* place = std::get_if<PlaceArgs>(&args.command)) {
        co_return co_await place_outbound_call(*place);
    }
    CO_TRY_ASSIGN(const DaemonClient client, co_await connect_to_daemon());
    // `std::visit` needs the same return type from each overload, and a CallCommand case without a
    // `run` would not compile. `chosen` is copied into the parameter of `run`, so a suspended
    // coroutine does not depend on the reference. The `std::get` cannot miss, as PlaceArgs has
    // already returned.
    CO_TRY(co_await std::visit([&](const auto& chosen) { return run(client, chosen); },
                               std::get<CallCommand>(args.command)));
    co_return EXIT_SUCCESS;
}

} // namespace tarnvel::daemon
