/*
 * Defines the command line as data and turns a parsed one into the records of arguments.h.
 * `cli_command` builds the tree of subcommands, `parse_command_line` checks the arguments against
 * it, and `from_arg_matches` follows the resulting path of indexes to the record to fill. Two
 * things tie the tree to the records without the compiler checking them: the order of subcommands
 * must be that of the variant cases, and an argument id must equal a field name. Change both sides
 * together.
 */
#include "daemon/cli/grammar.h"

#include "base/json/codec.h"
#include "daemon/build_settings.h"
#include "daemon/client/share_controls.h"

namespace tarnvel::daemon {
namespace {

using Form = ArgumentSpec::Form;
using Value = ArgumentSpec::Value;

ArgumentSpec flag(std::string_view id, std::string_view help) {
    // Filled by position, so this relies on `id`, `form` and `help` being the first three members
    // of ArgumentSpec, in that order. The other helpers name the members because they skip some.
    return {id, Form::Flag, help};
}

// `value` says what the text has to be. It is Text unless given: the `limit` options ask for
// Count, as their fields are `uint32_t`, and `out` asks for Path although its field is a string.
ArgumentSpec option(std::string_view id, std::string_view help, Value value = Value::Text) {
    return {.id = id, .form = Form::Option, .help = help, .value = value};
}

ArgumentSpec positional(std::string_view id, std::string_view help) {
    // Being required is what lets fields such as `call_id` and `digits` be plain strings. The `to`
    // of `call` may be missing, so it is written out in `define_call` instead of using this
    // helper.
    return {.id = id, .form = Form::Positional, .help = help, .required = true};
}

ArgumentSpec share_control(std::string_view id, std::string_view help) {
    // The id does two jobs: it names the option and looks up the allowed words with
    // `share_choices`. A new id has to suit that lookup as well as a field of RecordingShareArgs.
    return {.id = id, .form = Form::Option, .help = help, .choices = share_choices(id)};
}

// Shared by the commands whose JSON needs no further explanation. Those with a special shape, such
// as `call history`, spell the flag out with their own help but keep the id, since the field is
// `json` everywhere.
ArgumentSpec json() {
    return flag("json", "Emit machine-readable JSON instead of human-readable text");
}

// Matches the field of CallRefArgs, so a command that uses this needs a record with that base.
// `call hangup` has the same id with a longer help text.
ArgumentSpec call_id() {
    return positional("call_id", "The call id");
}

CommandSpec define_serve() {
    return {"serve",
            "Run the daemon: register SIP, accept calls, stream ASR, write recordings",
            {{.id = "bind",
              .form = Form::Option,
              .help = "Bind address for the local HTTP/SSE API the Electron app talks to",
              .environment = "TARNVEL_VOICE_BIND",
              .default_value = "127.0.0.1:7421"},
             flag("token_stdout",
                  "Mint the bearer token in memory and hand it to the parent process over stdout instead of writing it "
                  "to a 0600 file in the per-user app-data dir. The Electron host uses this so the token never touches "
                  "disk in production; standalone `build/release/tarnvel-voice serve` invocations omit the flag and "
                  "fall back to the file path. The handshake is a single JSON line "
                  R"((`{"kind":"ready","token":"...","bind":"..."}`) )"
                  "emitted as the very first byte of stdout, before tracing initialises")}};
}

// The order is that of CallCommand, counted from 0: `list` is LiveCallsArgs at 0, `answer` is 2
// and `reject` is 3. Swapping those two here alone would still compile and parse, since both take
// just a call id, but `answer` would then reject the call.
std::vector<CommandSpec> define_call_subcommands() {
    const ArgumentSpec account = option("account", "Only show calls on this SIP account id");
    return {
        {"list",
         "List the calls happening right now (ringing or connected)",
         {account, flag("json", "Emit machine-readable JSON (a JSON array) instead of a table")}},
        {"history",
         "List finished calls from history, most recent first",
         {account, option("limit", "Most rows to return (the daemon caps this)", Value::Count),
          option("before", "Only calls that ended before this RFC 3339 time — pass the `next_before` from a previous "
                           "page to keep scrolling back"),
          flag("json", "Emit machine-readable JSON (`{ items, next_before }`) instead of a table")}},
        {"answer", "Answer a ringing inbound call", {call_id()}},
        {"reject", "Reject (decline) a ringing inbound call", {call_id()}},
        {"hangup", "Hang up a call", {positional("call_id", "The call id (printed by `call`, or shown in the app)")}},
        {"mute",
         "Mute (or, with --off, unmute) the microphone on a live call",
         {call_id(), flag("off", "Unmute instead of mute (turn the microphone back on)")}},
        {"dtmf",
         "Send touch-tones (DTMF digits) on a live call",
         {call_id(),
          positional("digits",
                     "Digits to send in order, e.g. `1234#`. Each must be one of `0`-`9`, `*`, `#`, `A`-`D`")}},
        {"transcript", "Print a call's transcript", {call_id(), json()}},
        {"clear-history", "Erase all finished-call history (and the recording files on disk)", {json()}},
    };
}

// A raw literal, so its line breaks and indentation are part of the text. The exit codes are only
// described here: they come from `place_outbound_call`, except that `run_cli_command` also gives 1
// for an error. A change there has to be repeated in this list.
constexpr std::string_view call_after_help =
    R"(With a destination, `call <to>` places a call. The subcommands act on calls
that already exist — list them, answer / reject / hang up, mute, send tones,
read the transcript, or clear all history.

Exit codes (for `call <to> --wait`):
  0  answered, then ended normally
  1  could not place the call (app not running, bad input, transport)
  2  busy or declined by the other side
  3  call failed, or a connected call dropped
  4  no answer (cancelled before pickup, or missed)

Examples:
  tarnvel-voice call +14155550123 --wait   place a call, wait for the outcome
  tarnvel-voice call list                  calls in progress (find a call id)
  tarnvel-voice call history --limit 20    the last 20 finished calls
  tarnvel-voice call hangup <id>           end a call
  tarnvel-voice call mute <id> --off       unmute the microphone)";

// The one command with both arguments and subcommands of its own. That is why `to` is not marked
// as required, and why `from_arg_matches` has a separate branch for CallArgs.
CommandSpec define_call() {
    return {
        "call",
        "Place a call, or act on calls in progress (see the subcommands)",
        {{"to", Form::Positional,
          "Who to call: a phone number (`+14155550123` or local digits) or a SIP address (`sip:alice@example.com`). "
          "Omit only when using one of the `call` subcommands below"},
         option("account", "SIP account id to call from. Optional when exactly one account is connected; required to "
                           "disambiguate when several are"),
         flag("wait",
              "Stay attached and stream the call's progress until it ends. The exit code then reflects the outcome "
              "(see this command's exit-code list). Without it, print the new call's id and return immediately"),
         flag("launch", "If the app isn't reachable, try to open it first, then retry. Only helps when the app is "
                        "closed but automation was left on"),
         flag("json", "Emit machine-readable JSON. With `--wait`, prints NDJSON — one state-change object per line")},
        define_call_subcommands(),
        call_after_help};
}

// The defaults that the help texts mention are not set in the specs. A control that is left out
// reaches RecordingShareArgs as an empty optional, so the command can tell it from one that was
// given its default word.
std::vector<ArgumentSpec> define_share_arguments() {
    return {
        call_id(),
        {.id = "visibility",
         .form = Form::Option,
         .help = "Who can open the link. `restricted` = only signed-in people you invite; `public` = anyone with the "
                 "link, no sign-in. (To make a recording private again, use `recording unshare`.)",
         .required = true,
         .choices = {"restricted", "public"}},
        {"invite", Form::RepeatedOption, "Email to invite (repeatable) for a `restricted` share"},
        share_control(
            "identity",
            "What a viewer sees for the other party. `masked` (default) redacts but keeps shape; `hidden` shows only "
            "\"Inbound/Outbound call\"; `shown` reveals the real caller. Omit for the privacy-forward default. Each "
            "share write replaces all controls — pass the ones you want kept when changing another"),
        share_control("transcript", "Whether the viewer can read the transcript. Defaults to `hide` (a transcript "
                                    "reads back spoken names, numbers, addresses)"),
        share_control(
            "audio",
            "Whether the viewer can play the audio. Defaults to `show` (the audio is usually the point of the share)"),
        share_control("download", "Whether the viewer can download the audio file. Defaults to `deny`. Only applies "
                                  "while audio is shown — forced off when audio is hidden"),
        share_control("plays", "Which side(s) play by default in the viewer's player. `both` (default) plays everyone; "
                               "`you` starts with only your side audible; `them` starts with only the other party. The "
                               "viewer can still un-mute the muted side — this is only the player's starting state, "
                               "the audio file is unchanged. Only applies while audio is shown"),
        option("expires", "Optional RFC 3339 time after which the link stops working"),
        flag("yes", "Required to create a `public` link. Public means anyone with the link can listen — calls often "
                    "contain personal details — so a script can't expose a recording publicly without saying so"),
        json(),
    };
}

// Follows the order of RecordingCommand, from `download` at 0 to `unshare` at 5. Take most care
// with `summary` at 2 and `clear` at 3: both accept only `--json`, so a swap on one side would go
// unnoticed by the parser and turn a query into a deletion.
std::vector<CommandSpec> define_recording_subcommands() {
    return {
        {"download",
         "Save a call's recording to a WAV file",
         {call_id(),
          option("out", "Where to write the WAV. Defaults to `<call-id>.wav` in the current directory", Value::Path)}},
        {"delete", "Delete one call's recording (idempotent — fine if there was none)", {call_id()}},
        {"summary", "Show how many recordings are saved and how much space they use", {json()}},
        {"clear",
         "Permanently delete every saved recording. The call history itself is kept; only the audio files go",
         {json()}},
        {"share",
         "Share a call's recording by link. Requires that you're signed in to your Tarnvel account, cloud sync is on, "
         "and the recording has finished uploading — there's no local sharing",
         define_share_arguments()},
        {"unshare",
         "Stop sharing a call's recording (reverts it to private). Any outstanding link stops working",
         {call_id()}},
    };
}

// `list` at 0 becomes LogListArgs and `clear` at 1 becomes LogClearArgs. Only `list` has a
// `limit`.
std::vector<CommandSpec> define_log_subcommands() {
    return {
        {"list",
         "List recent activity, newest first",
         {option("account", "Only this SIP account id"),
          option("limit", "Most rows to return (newest first; the app caps this)", Value::Count), json()}},
        {"clear",
         "Clear the activity log (optionally scoped to one account)",
         {option("account", "Only clear this SIP account's entries; otherwise clears everything"), json()}},
    };
}

/// The parser has checked the values against the grammar, so they fit the records.
template <class T>
T from_arg_matches(std::span<const size_t> path, const Json& values) {
    // This case must be tested by name. CallArgs is a struct around a variant, so it would
    // otherwise fall through to the last branch and be read as a flat record.
    if constexpr (std::same_as<T, CallArgs>) {
        // An empty path means that no subcommand followed `call`. For `call mute` the full path is
        // {3, 5}: the 3 has been used up to get here, and the 5 left over selects MuteArgs within
        // CallCommand.
        return path.empty() ? CallArgs{from_arg_matches<PlaceArgs>(path, values)}
                            : CallArgs{from_arg_matches<CallCommand>(path, values)};
    } else if constexpr (is_instance_of<T, std::variant>) {
        // Turns the run-time index into a compile-time one, so that the type of the case can be
        // named. The path must not be empty here and its first index must be below the number of
        // cases, so `recording` or `log` without a subcommand has to be turned down by the parser.
        return boost::mp11::mp_with_index<std::variant_size_v<T>>(path.front(), [&](auto index) {
            // One index is used up per level, while `values` is passed down unchanged. The cases
            // of a variant are distinct types, which is how the constructor of T finds the right
            // one.
            return T(from_arg_matches<std::variant_alternative_t<index, T>>(path.subspan(1), values));
        });
    } else {
        // The end of the path: the record's described members, inherited ones included, are read
        // from `values` by name.
        return from_json<T>(values).value();
    }
}

} // namespace

// The top level follows the order of CliCommand: `serve` is 0, `call` is 3, `recording` is 4 and
// `mcp` is 7. A new command has to go into the same place in both. `mcp` lists no arguments, in
// line with the empty McpArgs.
CommandSpec cli_command() {
    return {.name = "tarnvel-voice",
            .about = "Tarnvel Voice — daemon and command-line client",
            .subcommands =
                {
                    define_serve(),
                    {"status", "Check whether Tarnvel Voice is running and reachable", {json()}},
                    {"accounts", "List your SIP accounts and their connection state", {json()}},
                    define_call(),
                    {"recording",
                     "Work with call recordings: download, delete, summary, clear",
                     {},
                     define_recording_subcommands()},
                    {"log", "View or clear the activity log", {}, define_log_subcommands()},
                    {"events", "Follow the live event stream (call progress, registration, …)", {json()}},
                    {"mcp", "Run an MCP server (stdio) exposing call control as tools for AI hosts"},
                },
            .after_help = "The call commands (status, call, hangup, dtmf, events, transcript) drive a\n"
                          "running Tarnvel Voice app. Turn on Settings → Automation in the app first so\n"
                          "these tools can find and connect to it. `serve` is the daemon itself and is\n"
                          "normally launched by the app, not by hand.",
            .version = build_settings.version};
}

Result<CliCommand, EarlyExit> parse_cli(std::span<const std::string_view> argv) {
    const CommandSpec command = cli_command();
    // Keeps what follows the last slash, so "build/release/tarnvel-voice" gives "tarnvel-voice".
    // Without a slash, `rfind` gives `npos`, and adding 1 wraps it to 0, which keeps the whole
    // name. An empty `argv` falls back to the name in the grammar.
    const std::string_view program = argv.empty() ? command.name : argv.front().substr(argv.front().rfind('/') + 1);
    // The program name is cut off before parsing. With an empty `argv` the offset has to be 0,
    // because `subspan(1)` would reach past its end. An EarlyExit from the parser is returned from
    // here, before a record is built.
    TRY_ASSIGN(const ArgMatches matches,
               parse_command_line(command, std::string(program), argv.subspan(argv.empty() ? 0 : 1)));
    // The records own their strings, so the result does not depend on `argv` or on the local
    // `command` after the return.
    return from_arg_matches<CliCommand>(matches.path, matches.values);
}

} // namespace tarnvel::daemon
