/*
 * Holds a parsed command line as plain records, nested in variants that mirror the tree of
 * subcommands. `from_arg_matches` in the grammar walks the variants by index and fills the chosen
 * record from JSON by member name, which BOOST_DESCRIBE_STRUCT makes available. The command
 * functions then take the records by value. A new argument therefore needs a field, a mention in
 * the macro below its struct and an entry in the grammar.
 */
#pragma once

#include "base/describe.h"

/// What a command line asks for. A field is named like its argument in the grammar, and a variant has its cases in
/// the order of the subcommands there.
namespace tarnvel::daemon {

struct FormatArgs {
    bool json = false;
};
BOOST_DESCRIBE_STRUCT(FormatArgs, (), (json))

struct CallRefArgs {
    std::string call_id;
};
BOOST_DESCRIBE_STRUCT(CallRefArgs, (), (call_id))

struct ServeArgs {
    // Not optional, because the grammar gives this option a default value.
    std::string bind;
    bool token_stdout = false;
};
BOOST_DESCRIBE_STRUCT(ServeArgs, (), (bind, token_stdout))

struct StatusArgs : FormatArgs {};
// The first list names the base, which is how the inherited `json` is found although the struct
// has no member of its own.
BOOST_DESCRIBE_STRUCT(StatusArgs, (FormatArgs), ())

struct AccountsArgs : FormatArgs {};
BOOST_DESCRIBE_STRUCT(AccountsArgs, (FormatArgs), ())

struct EventsArgs : FormatArgs {};
BOOST_DESCRIBE_STRUCT(EventsArgs, (FormatArgs), ())

struct McpArgs {};
BOOST_DESCRIBE_STRUCT(McpArgs, (), ())

struct PlaceArgs {
    // Empty when `call` gets no destination. The grammar cannot require one, since `call list` has
    // none either.
    std::optional<std::string> to;
    std::optional<std::string> account;
    bool wait = false;
    bool launch = false;
    bool json = false;
};
BOOST_DESCRIBE_STRUCT(PlaceArgs, (), (to, account, wait, launch, json))

struct LiveCallsArgs {
    std::optional<std::string> account;
    bool json = false;
};
BOOST_DESCRIBE_STRUCT(LiveCallsArgs, (), (account, json))

struct CallHistoryArgs {
    std::optional<std::string> account;
    // Stays empty without `--limit` and is handed to the fetch like that, so no page size is
    // chosen on this side.
    std::optional<uint32_t> limit;
    std::optional<std::string> before;
    bool json = false;
};
BOOST_DESCRIBE_STRUCT(CallHistoryArgs, (), (account, limit, before, json))

struct AnswerArgs : CallRefArgs {};
BOOST_DESCRIBE_STRUCT(AnswerArgs, (CallRefArgs), ())

struct RejectArgs : CallRefArgs {};
BOOST_DESCRIBE_STRUCT(RejectArgs, (CallRefArgs), ())

struct HangupArgs : CallRefArgs {};
BOOST_DESCRIBE_STRUCT(HangupArgs, (CallRefArgs), ())

struct MuteArgs : CallRefArgs {
    // Inverted on use: with `--off`, `run` passes false to `post_mute`.
    bool off = false;
};
BOOST_DESCRIBE_STRUCT(MuteArgs, (CallRefArgs), (off))

struct DtmfArgs : CallRefArgs {
    std::string digits;
};
BOOST_DESCRIBE_STRUCT(DtmfArgs, (CallRefArgs), (digits))

struct TranscriptArgs : CallRefArgs {
    bool json = false;
};
BOOST_DESCRIBE_STRUCT(TranscriptArgs, (CallRefArgs), (json))

struct ClearHistoryArgs : FormatArgs {};
BOOST_DESCRIBE_STRUCT(ClearHistoryArgs, (FormatArgs), ())

using CallCommand = std::variant<LiveCallsArgs, CallHistoryArgs, AnswerArgs, RejectArgs, HangupArgs, MuteArgs, DtmfArgs,
                                 TranscriptArgs, ClearHistoryArgs>;

/// `call` places a call, unless it is given a subcommand.
struct CallArgs {
    // The outer case depends on whether a subcommand was named, not on an index: `call --wait`
    // gives PlaceArgs, while `call mute` gives a CallCommand that holds MuteArgs.
    std::variant<PlaceArgs, CallCommand> command;
};
BOOST_DESCRIBE_STRUCT(CallArgs, (), (command))

struct RecordingDownloadArgs : CallRefArgs {
    std::optional<std::string> out;
};
BOOST_DESCRIBE_STRUCT(RecordingDownloadArgs, (CallRefArgs), (out))

struct RecordingDeleteArgs : CallRefArgs {};
BOOST_DESCRIBE_STRUCT(RecordingDeleteArgs, (CallRefArgs), ())

struct RecordingSummaryArgs : FormatArgs {};
BOOST_DESCRIBE_STRUCT(RecordingSummaryArgs, (FormatArgs), ())

struct RecordingClearArgs : FormatArgs {};
BOOST_DESCRIBE_STRUCT(RecordingClearArgs, (FormatArgs), ())

struct RecordingShareArgs : CallRefArgs {
    // A plain string, as the grammar requires this option. The optional fields below stay empty
    // when they are left out, which keeps "not given" apart from a chosen value.
    std::string visibility;
    std::vector<std::string> invite;
    std::optional<std::string> identity;
    std::optional<std::string> transcript;
    std::optional<std::string> audio;
    std::optional<std::string> download;
    std::optional<std::string> plays;
    std::optional<std::string> expires;
    bool yes = false;
    bool json = false;
};
BOOST_DESCRIBE_STRUCT(RecordingShareArgs, (CallRefArgs),
                      (visibility, invite, identity, transcript, audio, download, plays, expires, yes, json))

struct RecordingUnshareArgs : CallRefArgs {};
BOOST_DESCRIBE_STRUCT(RecordingUnshareArgs, (CallRefArgs), ())

using RecordingCommand = std::variant<RecordingDownloadArgs, RecordingDeleteArgs, RecordingSummaryArgs,
                                      RecordingClearArgs, RecordingShareArgs, RecordingUnshareArgs>;

struct LogListArgs {
    std::optional<std::string> account;
    std::optional<uint32_t> limit;
    bool json = false;
};
BOOST_DESCRIBE_STRUCT(LogListArgs, (), (account, limit, json))

struct LogClearArgs {
    std::optional<std::string> account;
    bool json = false;
};
BOOST_DESCRIBE_STRUCT(LogClearArgs, (), (account, json))

using LogCommand = std::variant<LogListArgs, LogClearArgs>;

using CliCommand =
    std::variant<ServeArgs, StatusArgs, AccountsArgs, CallArgs, RecordingCommand, LogCommand, EventsArgs, McpArgs>;

} // namespace tarnvel::daemon
