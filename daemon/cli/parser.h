#pragma once

#include "base/json/value.h"

/// A command-line parser driven by a table. Options are long, belong to one command and may come once.
namespace tarnvel::daemon {

struct ArgumentSpec {
    enum class Form { Flag, Option, RepeatedOption, Positional };
    enum class Value { Text, Path, Count };

    /// "token_stdout" is written "--token-stdout", and its value is shown as "<TOKEN_STDOUT>".
    std::string long_name() const;
    /// "--limit <LIMIT>", "<CALL_ID>" or "[TO]".
    std::string synopsis() const;

    std::string_view id;
    Form form;
    std::string_view help;
    bool required = false;
    /// A text is valid UTF-8, a path is any bytes, and a count is an unsigned decimal number of 32 bits.
    Value value = Value::Text;
    /// When there are any, the value is one of them.
    std::vector<std::string_view> choices;
    /// Where an option that is not given gets its value, in this order.
    const char* environment = nullptr;
    std::string_view default_value;
};

/// Only the first word after a command can name a subcommand. A command with no arguments of its own requires one
/// of its subcommands; otherwise the two exclude each other.
struct CommandSpec {
    bool requires_subcommand() const { return !subcommands.empty() && arguments.empty(); }

    std::string_view name;
    std::string_view about;
    std::vector<ArgumentSpec> arguments;
    std::vector<CommandSpec> subcommands;
    std::string_view after_help;
    /// A command that has one takes "--version".
    std::string_view version;
};

struct ArgMatches {
    /// The position of each subcommand that was named among those of its parent, outermost first.
    std::vector<size_t> path;
    /// The innermost command's values by id: a flag as a boolean, a repeated option as an array.
    Json values;
};

/// The run ends with the parsing: help or the version was asked for, or the command line is wrong.
struct EarlyExit {
    const std::string& message() const { return text; }

    bool is_usage_error;
    std::string text;
};

/// `program` is the name that usage lines show, and `words` is what followed it.
Result<ArgMatches, EarlyExit> parse_command_line(const CommandSpec& command, std::string program,
                                                 std::span<const std::string_view> words);

} // namespace tarnvel::daemon
