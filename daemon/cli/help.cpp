#include "daemon/cli/help.h"

namespace tarnvel::daemon {
namespace {

using Form = ArgumentSpec::Form;

struct Row {
    std::string term;
    std::string text;
};

/// Rows are not wrapped: the terminal does that at its own width, and a search finds a whole sentence.
std::string section(std::string_view title, const std::vector<Row>& rows) {
    if (rows.empty()) {
        return {};
    }
    size_t width = 0;
    for (const Row& row : rows) {
        width = std::max(width, row.term.size());
    }
    std::string text = fmt::format("\n{}:\n", title);
    for (const Row& row : rows) {
        text += fmt::format("  {:{}}  {}\n", row.term, width, row.text);
    }
    return text;
}

std::string explain(const ArgumentSpec& argument) {
    std::string text(argument.help);
    if (argument.environment) {
        text += fmt::format(" [env: {}]", argument.environment);
    }
    if (!argument.default_value.empty()) {
        text += fmt::format(" [default: {}]", argument.default_value);
    }
    if (!argument.choices.empty()) {
        text += fmt::format(" [possible values: {}]", fmt::join(argument.choices, ", "));
    }
    return text;
}

} // namespace

std::string usage_text(const CommandSpec& command, std::string_view invocation) {
    const auto is_listed = [](const ArgumentSpec& argument) {
        return argument.required || argument.form == Form::Positional;
    };
    std::vector<std::string> forms;
    if (!command.requires_subcommand()) {
        std::string& form = forms.emplace_back(invocation);
        if (!std::ranges::all_of(command.arguments, is_listed)) {
            form += " [OPTIONS]";
        }
        for (const ArgumentSpec& argument : command.arguments) {
            if (is_listed(argument)) {
                form += " " + argument.synopsis();
            }
        }
    }
    if (!command.subcommands.empty()) {
        forms.push_back(fmt::format("{} <COMMAND>", invocation));
    }
    return fmt::format("Usage: {}\n", fmt::join(forms, "\n       "));
}

std::string help_text(const CommandSpec& command, std::string_view invocation) {
    std::vector<Row> commands;
    commands.reserve(command.subcommands.size() + 1);
    for (const CommandSpec& subcommand : command.subcommands) {
        commands.push_back({std::string(subcommand.name), std::string(subcommand.about)});
    }
    if (!commands.empty()) {
        commands.push_back({"help", "Show this help, or that of a subcommand"});
    }

    std::vector<Row> positionals;
    std::vector<Row> options;
    for (const ArgumentSpec& argument : command.arguments) {
        (argument.form == Form::Positional ? positionals : options).push_back({argument.synopsis(), explain(argument)});
    }
    options.push_back({"-h, --help", "Show this help"});
    if (!command.version.empty()) {
        options.push_back({"-V, --version", "Show the version"});
    }

    return fmt::format("{}\n\n{}{}{}{}{}", command.about, usage_text(command, invocation),
                       section("Commands", commands), section("Arguments", positionals), section("Options", options),
                       command.after_help.empty() ? "" : fmt::format("\n{}\n", command.after_help));
}

} // namespace tarnvel::daemon
