#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvel {

/// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

/// Case is folded for ASCII letters only.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
bool equals_ignoring_case(std::string_view a, std::string_view b);

/// Every piece between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator);
/// What stands before and after the first separator.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text, char separator);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

/// "HangupRemote" gives "hangup_remote".
std::string to_snake_case(std::string_view name);
/// "first_seen_at" gives "firstSeenAt".
std::string to_camel_case(std::string_view name);

/// The whole text as a number that fits `T`: no blanks, no "+", no prefix.
template <std::integral T>
std::optional<T> parse_integer(std::string_view text, int base = 10) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc{} && end == text.data() + text.size() ? std::optional(value) : std::nullopt;
}

struct Utf8Char {
    char32_t code;
    size_t size;
};
/// The character that the text starts with, unless it is empty or starts with invalid UTF-8.
std::optional<Utf8Char> first_char(std::string_view text);
void append_utf8(std::string& text, char32_t code);
bool is_valid_utf8(std::string_view text);
/// With U+FFFD in place of each invalid byte.
std::string to_valid_utf8(std::string_view text);

size_t count_chars(std::string_view text);
std::string_view first_chars(std::string_view text, size_t count);
/// At most `size` bytes, cut between characters.
std::string_view first_bytes(std::string_view text, size_t size);

/// A C1 control (U+009B starts a command on some terminals), or a character that overrides or isolates the
/// direction of the text after it, so that what follows shows in another order than it was written.
bool steers_terminal(char32_t code);

/// Safe to print on one line of a terminal: valid UTF-8, with control characters written as `\n` or `\u{1b}`,
/// and those that steer a terminal as `\u{202e}`.
std::string escape_controls(std::string_view text);

/// Text that someone outside chose (a SIP header, a display name, an address, a reason phrase, a path, a request
/// body) is bounded where it enters, before any row, event, answer, error or log line holds it: this gives it as
/// valid UTF-8, cut between characters, with a mark, where it would take more than `max_excerpt_bytes` once
/// escaped for a terminal, so that nothing that keeps it grows with what they send. A real name, an address or a
/// phrase is far shorter, and shows whole.
inline constexpr size_t max_excerpt_bytes = 256;
std::string excerpt(std::string_view value);

} // namespace tarnvel
