/*
 * Splits, trims, quotes and searches text for the header, URI and message readers.
 * find_unenclosed() is the base: split_list() cuts with it and parse_parameters() builds on
 * split_list(), so a change to what counts as enclosed reaches them all. Functions that return
 * views point into the caller's text, which must outlive them.
 */
#include "sip/message/syntax.h"

#include <algorithm>

namespace tarnvel::sip {

bool is_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_control(char c) {
    // Where char is signed, bytes beyond ASCII are negative and would compare below a blank. The
    // cast keeps them from counting as controls, so quote() leaves UTF-8 names intact.
    return static_cast<unsigned char>(c) < ' ' || c == '\x7f';
}

bool is_alphanumeric_or(std::string_view marks, std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [&](char c) { return is_alphanumeric(c) || marks.contains(c); });
}

bool is_token(std::string_view text) {
    return is_alphanumeric_or("-.!%*_+`'~", text);
}

std::vector<std::string_view> split_words(std::string_view text) {
    constexpr std::string_view white_space = " \t\r\n\v\f";
    std::vector<std::string_view> words;
    for (size_t start = text.find_first_not_of(white_space); start != std::string_view::npos;) {
        const size_t end = text.find_first_of(white_space, start);
        // For the last word `end` may be npos; substr() cuts the huge length to what is left, and
        // the next search from npos ends the loop.
        words.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(white_space, end);
    }
    return words;
}

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const size_t start = text.find_first_not_of(blanks);
    // In text of blanks alone there is no last character to find either. Past this check the
    // search below must succeed.
    if (start == std::string_view::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(blanks) + 1 - start);
}

std::string quote(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += is_control(c) ? ' ' : c;
    }
    return quoted + '"';
}

std::string unquote(std::string_view text) {
    // A lone quote both starts and ends the text, hence the check of the size.
    if (text.size() < 2 || !text.starts_with('"') || !text.ends_with('"')) {
        return std::string(text);
    }
    std::string plain;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        // A backslash right before the closing quote has nothing to escape and is kept, so the
        // closing quote never enters the result.
        if (text[i] == '\\' && i + 2 < text.size()) {
            ++i;
        }
        plain += text[i];
    }
    return plain;
}

// Only one enclosure is tracked at a time: a "<" within quotes is plain text, and so is a quote
// within brackets. An enclosure that is never closed hides the rest, and the result is npos.
size_t find_unenclosed(std::string_view text, char wanted) {
    std::optional<char> closer;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (closer) {
            if (c == closer) {
                closer.reset();
            } else if (c == '\\' && closer == '"') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            }
        } else if (c == wanted) {
            return i;
        } else if (c == '"' || c == '<') {
            closer = c == '<' ? '>' : '"';
        }
    }
    return std::string_view::npos;
}

std::vector<std::string_view> split_list(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const size_t end = std::min(find_unenclosed(text, separator), text.size());
        // Dropping empty pieces lets a parameter text begin with its separator: ";lr;tag=x" gives
        // "lr" and "tag=x".
        if (const std::string_view piece = trim_blanks(text.substr(0, end)); !piece.empty()) {
            pieces.push_back(piece);
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return pieces;
}

Parameters parse_parameters(std::string_view text, char separator) {
    Parameters parameters;
    for (const std::string_view piece : split_list(text, separator)) {
        if (const auto pair = split_once(piece, '=')) {
            parameters.push_back({std::string(trim_blanks(pair->first)), std::string(trim_blanks(pair->second))});
        } else {
            // The value stays unset, not empty, so print_parameters() writes "lr" back without a
            // "=".
            parameters.push_back({std::string(piece)});
        }
    }
    return parameters;
}

std::string print_parameters(std::span<const Parameter> parameters) {
    std::string text;
    for (const auto& [name, value] : parameters) {
        text += ';' + name + (value ? '=' + *value : "");
    }
    return text;
}

std::optional<std::string> find_parameter(std::span<const Parameter> parameters, std::string_view name) {
    for (const Parameter& parameter : parameters) {
        if (equals_ignoring_case(parameter.name, name)) {
            return parameter.value.value_or("");
        }
    }
    return std::nullopt;
}

void replace_parameter(Parameters& parameters, Parameter parameter) {
    // Removal comes first, or the new parameter would be removed with the old ones.
    std::erase_if(parameters, [&](const Parameter& old) { return equals_ignoring_case(old.name, parameter.name); });
    parameters.push_back(std::move(parameter));
}

} // namespace tarnvel::sip
