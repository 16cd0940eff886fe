#include "daemon/cli/parser.h"

#include "base/environment.h"
#include "daemon/cli/help.h"

namespace tarnvel::daemon {
namespace {

using Form = ArgumentSpec::Form;
using Value = ArgumentSpec::Value;

bool looks_like_option(std::string_view word) {
    return word.size() > 1 && word.starts_with('-');
}

class Parser {
public:
    Parser(const CommandSpec& command, std::string program, std::span<const std::string_view> words)
        : command_(&command), invocation_(std::move(program)), words_(words) {}

    Result<ArgMatches, EarlyExit> parse() {
        descend();
        if (!command_->subcommands.empty() && take_if("help")) {
            descend();
            return words_.empty() ? help(false) : unexpected(words_.front());
        }
        if (command_->requires_subcommand() && words_.empty()) {
            return help(true);
        }
        while (!words_.empty()) {
            TRY(read_argument(take()));
        }
        if (command_->requires_subcommand()) {
            return usage_error("a subcommand is required but one was not provided");
        }
        for (const ArgumentSpec& argument : command_->arguments) {
            TRY(fill_if_absent(argument));
        }
        return matches_;
    }

private:
    using Step = Result<void, EarlyExit>;

    std::string_view take() { return std::exchange(words_, words_.subspan(1)).front(); }

    bool take_if(std::string_view word) {
        const bool is_next = !words_.empty() && words_.front() == word;
        if (is_next) {
            take();
        }
        return is_next;
    }

    void descend() {
        for (size_t index = 0; index < command_->subcommands.size(); ++index) {
            if (take_if(command_->subcommands[index].name)) {
                command_ = &command_->subcommands[index];
                invocation_ += fmt::format(" {}", command_->name);
                matches_.path.push_back(index);
                return descend();
            }
        }
    }

    Step read_argument(std::string_view word) {
        if (options_ended_ || !looks_like_option(word)) {
            return read_positional(word);
        }
        if (word == "--") {
            options_ended_ = true;
            return {};
        }
        if (word == "-h" || word == "--help") {
            return help(false);
        }
        if (!command_->version.empty() && (word == "-V" || word == "--version")) {
            return fail(EarlyExit{false, fmt::format("{} {}\n", command_->name, command_->version)});
        }
        const auto attached = split_once(word, '=');
        for (const ArgumentSpec& option : command_->arguments) {
            if (option.form != Form::Positional && option.long_name() == (attached ? attached->first : word)) {
                return read_option(option, attached ? std::optional(attached->second) : std::nullopt);
            }
        }
        return unexpected(word);
    }

    Step read_positional(std::string_view word) {
        for (const ArgumentSpec& argument : command_->arguments) {
            if (argument.form == Form::Positional && !is_given(argument)) {
                return store(argument, word);
            }
        }
        return unexpected(word);
    }

    Step read_option(const ArgumentSpec& option, std::optional<std::string_view> value) {
        if (option.form != Form::RepeatedOption && is_given(option)) {
            return usage_error("'{}' cannot be given more than once", option.synopsis());
        }
        if (option.form == Form::Flag) {
            matches_.values.set(option.id, true);
            return value ? usage_error("'{}' takes no value", option.synopsis()) : Step();
        }
        if (!value && (words_.empty() || looks_like_option(words_.front()))) {
            return usage_error("'{}' needs a value", option.synopsis());
        }
        return store(option, value ? *value : take());
    }

    Step fill_if_absent(const ArgumentSpec& argument) {
        if (is_given(argument)) {
            return {};
        }
        if (const auto value = argument.environment ? env_text(argument.environment) : std::nullopt) {
            return store(argument, *value);
        }
        if (!argument.default_value.empty()) {
            return store(argument, argument.default_value);
        }
        if (argument.required) {
            return usage_error("the following required argument was not provided: {}", argument.synopsis());
        }
        if (argument.form == Form::Flag) {
            matches_.values.set(argument.id, false);
        } else if (argument.form == Form::RepeatedOption) {
            matches_.values.set(argument.id, Json::array());
        }
        return {};
    }

    Step store(const ArgumentSpec& argument, std::string_view text) {
        auto value = convert(argument, text);
        if (!value) {
            return usage_error("invalid value '{}' for '{}': {}", text, argument.synopsis(), value.error());
        }
        if (argument.form == Form::RepeatedOption) {
            Json all = is_given(argument) ? matches_.values[argument.id] : Json::array();
            all.as_array()->push_back(std::exchange(*value, {}));
            *value = std::move(all);
        }
        matches_.values.set(argument.id, std::move(*value));
        return {};
    }

    static Result<Json> convert(const ArgumentSpec& argument, std::string_view text) {
        if (argument.value == Value::Count) {
            if (const auto count = parse_integer<uint32_t>(text)) {
                return Json(*count);
            }
            return fail("expected a number from 0 to {}", std::numeric_limits<uint32_t>::max());
        }
        if (argument.value == Value::Text && !is_valid_utf8(text)) {
            return fail("expected valid UTF-8");
        }
        if (!argument.choices.empty() && std::ranges::find(argument.choices, text) == argument.choices.end()) {
            return fail("expected one of {}", fmt::join(argument.choices, ", "));
        }
        return Json(text);
    }

    bool is_given(const ArgumentSpec& argument) const { return matches_.values.find(argument.id) != nullptr; }

    std::unexpected<EarlyExit> help(bool is_usage_error) const {
        return fail(EarlyExit{is_usage_error, help_text(*command_, invocation_)});
    }

    std::unexpected<EarlyExit> unexpected(std::string_view word) const {
        return command_->requires_subcommand() && !looks_like_option(word)
                   ? usage_error("the subcommand '{}' wasn't recognized", word)
                   : usage_error("unexpected argument '{}'", word);
    }

    template <class... Args>
    std::unexpected<EarlyExit> usage_error(fmt::format_string<Args...> format, Args&&... args) const {
        return fail(EarlyExit{true, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n",
                                                escape_controls(fmt::format(format, std::forward<Args>(args)...)),
                                                usage_text(*command_, invocation_))});
    }

    const CommandSpec* command_;
    std::string invocation_;
    std::span<const std::string_view> words_;
    bool options_ended_ = false;
    ArgMatches matches_{.values = Json::object()};
};

} // namespace

std::string ArgumentSpec::long_name() const {
    return "--" + replace_all(id, "_", "-");
}

std::string ArgumentSpec::synopsis() const {
    if (form == Form::Positional) {
        return required ? fmt::format("<{}>", to_upper(id)) : fmt::format("[{}]", to_upper(id));
    }
    return form == Form::Flag ? long_name() : fmt::format("{} <{}>", long_name(), to_upper(id));
}

Result<ArgMatches, EarlyExit> parse_command_line(const CommandSpec& command, std::string program,
                                                 std::span<const std::string_view> words) {
    return Parser(command, std::move(program), words).parse();
}

} // namespace tarnvel::daemon
