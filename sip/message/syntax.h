#pragma once

#include "base/text.h"

#include <span>

/// The small pieces of RFC 3261's grammar that many headers share.
namespace tarnvel::sip {

/// A decimal number, with an optional "+", that fits `T`.
template <std::unsigned_integral T>
std::optional<T> parse_number(std::string_view text) {
    return parse_integer<T>(text.starts_with('+') ? text.substr(1) : text);
}

/// In ASCII, whatever the locale.
bool is_alphanumeric(char c);
bool is_control(char c);
/// Not empty, and nothing but letters, digits and those marks.
bool is_alphanumeric_or(std::string_view marks, std::string_view text);
bool is_token(std::string_view text);

/// What stands between runs of white space.
std::vector<std::string_view> split_words(std::string_view text);

/// Without the blanks and line ends around it. Only these separate the parts of a message: a byte beyond ASCII
/// belongs to what it stands in, even where it would spell Unicode white space.
std::string_view trim_blanks(std::string_view text);

/// In double quotes, with quotes and backslashes escaped and a blank in place of each control character.
std::string quote(std::string_view text);
/// What a quoted string stands for. Any other text stands for itself.
std::string unquote(std::string_view text);

/// The position of the first `wanted` that is neither inside a quoted string nor between angle brackets.
size_t find_unenclosed(std::string_view text, char wanted);
/// The trimmed, non-empty pieces between such separators.
std::vector<std::string_view> split_list(std::string_view text, char separator = ',');

/// "name" or "name=value". A quoted value keeps its quotes.
struct Parameter {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const Parameter&) const = default;
};
using Parameters = std::vector<Parameter>;

Parameters parse_parameters(std::string_view text, char separator = ';');
/// Each with a ";" before it.
std::string print_parameters(std::span<const Parameter> parameters);
/// The value of the first parameter of that name, in any case. Empty when it has none.
std::optional<std::string> find_parameter(std::span<const Parameter> parameters, std::string_view name);
/// Removes every parameter of that name and adds this one at the end.
void replace_parameter(Parameters& parameters, Parameter parameter);

} // namespace tarnvel::sip
