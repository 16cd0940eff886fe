#include "base/testing/sandbox.h"
#include "daemon/build_settings.h"
#include "daemon/cli/grammar.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Cases = std::initializer_list<std::pair<std::string_view, std::string_view>>;

/// What the line is read as: the command, or "usage: " or "exit: " and the text that is printed.
std::string read(std::string_view line) {
    auto argv = line.empty() ? std::vector<std::string_view>() : split(line, ' ');
    argv.insert(argv.begin(), "/opt/bin/voice");
    const auto command = parse_cli(argv);
    return command ? diagnostic(*command)
                   : (command.error().is_usage_error ? "usage: " : "exit: ") + command.error().text;
}

TEST(Grammar, EverySubcommandReachesItsOwnRecord) {
    for (const auto& [line, expected] : Cases{
             {"serve --token-stdout --bind [::1]:0", R"(ServeArgs { bind: "[::1]:0", token_stdout: true })"},
             {"status", "StatusArgs { json: false }"},
             {"accounts --json", "AccountsArgs { json: true }"},
             {"events", "EventsArgs { json: false }"},
             {"mcp", "McpArgs"},
             {"call --account a 12 --wait",
              R"(PlaceArgs { to: Some("12"), account: Some("a"), wait: true, launch: false, json: false })"},
             {"call list --account=-a", R"(LiveCallsArgs { account: Some("-a"), json: false })"},
             {"call history --limit 010 --before t",
              R"(CallHistoryArgs { account: None, limit: Some(10), before: Some("t"), json: false })"},
             {"call answer c", R"(AnswerArgs { call_id: "c" })"},
             {"call reject c", R"(RejectArgs { call_id: "c" })"},
             {"call hangup -- -c", R"(HangupArgs { call_id: "-c" })"},
             {"call mute --off c", R"(MuteArgs { call_id: "c", off: true })"},
             {"call dtmf c 1#", R"(DtmfArgs { call_id: "c", digits: "1#" })"},
             {"call transcript help", R"(TranscriptArgs { call_id: "help", json: false })"},
             {"call clear-history", "ClearHistoryArgs { json: false }"},
             {"recording download c --out \xff", R"(RecordingDownloadArgs { call_id: "c", out: Some()"},
             {"recording delete c", R"(RecordingDeleteArgs { call_id: "c" })"},
             {"recording summary", "RecordingSummaryArgs { json: false }"},
             {"recording clear", "RecordingClearArgs { json: false }"},
             {"recording share c --invite b --visibility public --invite a --plays you",
              R"(RecordingShareArgs { call_id: "c", visibility: "public", invite: ["b", "a"], identity: None, )"
              R"(transcript: None, audio: None, download: None, plays: Some("you"), expires: None, yes: false)"},
             {"recording unshare c", R"(RecordingUnshareArgs { call_id: "c" })"},
             {"log list --limit 4294967295", "LogListArgs { account: None, limit: Some(4294967295), json: false }"},
             {"log clear --account ", R"(LogClearArgs { account: Some(""), json: false })"},
         }) {
        EXPECT_THAT(read(line), HasSubstr(expected)) << line;
    }
}

TEST(Grammar, OnlyTheFirstWordAfterCallNamesASubcommand) {
    EXPECT_THAT(read("call"), HasSubstr("PlaceArgs { to: None"));
    EXPECT_THAT(read("call --json list"), HasSubstr(R"(PlaceArgs { to: Some("list"))"));
    EXPECT_THAT(read("call -- help"), HasSubstr(R"(PlaceArgs { to: Some("help"))"));
    EXPECT_THAT(read("call +1415 hangup x"), StartsWith("usage: error: unexpected argument 'hangup'"));
}

TEST(Grammar, BindComesFromTheOptionThenTheEnvironmentThenTheDefault) {
    const testing::ScopedEnv unset("TARNVEL_VOICE_BIND", std::nullopt);
    EXPECT_EQ(read("serve"), R"(ServeArgs { bind: "127.0.0.1:7421", token_stdout: false })");
    const testing::ScopedEnv set("TARNVEL_VOICE_BIND", "env:1");
    EXPECT_THAT(read("serve"), HasSubstr("env:1"));
    EXPECT_THAT(read("serve --bind option:2"), HasSubstr("option:2"));
}

TEST(Grammar, AWrongLineIsExplainedWithTheUsage) {
    for (const auto& [line, reason] : Cases{
             {"dial", "the subcommand 'dial' wasn't recognized"},
             {"log help tail", "the subcommand 'tail' wasn't recognized"},
             {"log --", "a subcommand is required but one was not provided"},
             {"--json status", "unexpected argument '--json'"},
             {"status --version", "unexpected argument '--version'"},
             {"status --js", "unexpected argument '--js'"},
             {"mcp extra", "unexpected argument 'extra'"},
             {"status --json --json", "'--json' cannot be given more than once"},
             {"log clear --account a --account b", "'--account <ACCOUNT>' cannot be given more than once"},
             {"status --json=false", "'--json' takes no value"},
             {"log clear --account --json", "'--account <ACCOUNT>' needs a value"},
             {"log clear --account", "'--account <ACCOUNT>' needs a value"},
             {"log list --limit -1", "'--limit <LIMIT>' needs a value"},
             {"log list --limit=-1", "invalid value '-1'"},
             {"log list --limit 4294967296", "invalid value '4294967296'"},
             {"call history --limit 0x10", "invalid value '0x10'"},
             {"call \xff", "invalid value '\uFFFD' for '[TO]': expected valid UTF-8"},
             {"call dtmf c", "the following required argument was not provided: <DIGITS>"},
             {"recording share c", "the following required argument was not provided: --visibility"},
             {"recording share c --visibility public --audio Hide",
              "invalid value 'Hide' for '--audio <AUDIO>': expected one of show, hide"},
         }) {
        EXPECT_THAT(read(line), StartsWith(fmt::format("usage: error: {}", reason))) << line;
        EXPECT_THAT(read(line), HasSubstr("\nUsage: voice ")) << line;
    }
}

TEST(Grammar, HelpIsAskedForInSeveralWaysAndShownForABareGroup) {
    for (const auto& [line, same] : Cases{{"help", "--help"},
                                          {"call help", "call 12 -h"},
                                          {"help call mute", "call mute -h"},
                                          {"call help mute", "call mute -h"}}) {
        EXPECT_THAT(read(line), StartsWith("exit: ")) << line;
        EXPECT_EQ(read(line), read(same));
    }
    for (const auto& [group, asked] : Cases{{"", "help"}, {"recording", "recording help"}, {"log", "log -h"}}) {
        EXPECT_EQ(read(group), replace_all(read(asked), "exit: ", "usage: "));
    }
    EXPECT_THAT(read("help"), EndsWith("normally launched by the app, not by hand.\n"));
    EXPECT_THAT(read("call help"), HasSubstr("Usage: voice call [OPTIONS] [TO]\n       voice call <COMMAND>\n"));
    EXPECT_THAT(read("serve -h"), HasSubstr("[env: TARNVEL_VOICE_BIND] [default: 127.0.0.1:7421]"));
    EXPECT_EQ(read("-V"), fmt::format("exit: tarnvel-voice {}\n", build_settings.version));
}

} // namespace
} // namespace tarnvel::daemon
