/*
 * Text helpers that work on bytes and decode UTF-8 where characters matter. `first_char` is the
 * one decoder: trimming, validation, repair, escaping and excerpts all step through the text by
 * the size it reports. Where a loop must get past invalid bytes, `first_char_or_replacement` turns
 * each into U+FFFD and moves on by one byte. Functions that return a `string_view` point into the
 * caller's text, which must outlive the result.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnvel {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// Plain comparisons depend on no locale and accept a negative `char`, so the bytes of non-ASCII
// characters pass through the case helpers unchanged.
bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

char lower(char c) {
    return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Bytes of the form 10xxxxxx, which follow a lead byte and never start a character.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The size of 1 makes a loop advance past invalid input, so "\xE2\x82" gives two replacements.
// Empty text gives one as well, so callers check for the end first.
Utf8Char first_char_or_replacement(std::string_view text) {
    return first_char(text).value_or(Utf8Char{replacement_character, 1});
}

} // namespace

std::string_view trim(std::string_view text) {
    for (auto c = first_char(text); c && is_white_space(c->code); c = first_char(text)) {
        text.remove_prefix(c->size);
    }
    while (!text.empty()) {
        // Steps back from the last byte over continuation bytes, to where the last character
        // starts.
        const size_t last = first_bytes(text, text.size() - 1).size();
        const auto c = first_char(text.substr(last));
        // The size check matters for stray bytes: in "a \x80" the step back lands on the blank,
        // which ends before the text does, so nothing is removed.
        if (!c || !is_white_space(c->code) || last + c->size != text.size()) {
            break;
        }
        text.remove_suffix(c->size);
    }
    return text;
}

std::string to_lower(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(), lower);
    return result;
}

std::string to_upper(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(), upper);
    return result;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // Texts of different length are never equal.
    return std::ranges::equal(a, b, {}, lower, lower);
}

// Gives at least one piece: empty text gives one empty piece, and "a,,b," gives "a", "", "b" and
// "".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (const auto halves = split_once(text, separator)) {
        pieces.push_back(halves->first);
        text = halves->second;
    }
    pieces.push_back(text);
    return pieces;
}

std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text, char separator) {
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{text.substr(0, at), text.substr(at + 1)};
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string result;
    // An empty `from` would be found at 0 for ever, so it leaves the text as it is. Replaced text
    // is not searched again: "aaa" with "aa" to "b" gives "ba".
    for (size_t at = text.find(from); !from.empty() && at != std::string_view::npos; at = text.find(from)) {
        result.append(text.substr(0, at)).append(to);
        text.remove_prefix(at + from.size());
    }
    return result.append(text);
}

std::string to_snake_case(std::string_view name) {
    std::string result;
    for (const char c : name) {
        // Each capital after the start gets its own underscore, so "SDPOffer" gives "s_d_p_offer".
        if (is_upper(c) && !result.empty()) {
            result += '_';
        }
        result += lower(c);
    }
    return result;
}

std::string to_camel_case(std::string_view name) {
    std::string result;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '_') {
            // Underscores are dropped wherever they stand, and a letter after one is raised even
            // at the start: "_ab" gives "Ab".
            result += i > 0 && name[i - 1] == '_' ? upper(name[i]) : name[i];
        }
    }
    return result;
}

std::optional<Utf8Char> first_char(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return Utf8Char{lead, 1};
    }
    const size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Leads 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms,
    // and those above 0xF4 lie past U+10FFFF. The length is checked here so that the loop below
    // sees a whole sequence.
    if (lead < 0xC2 || lead > 0xF4 || text.size() < size) {
        return std::nullopt;
    }
    // Keeps the lead's payload: five bits for size 2, four for 3, three for 4. For "€" (E2 82 AC)
    // that is 2, then 0x82, then 0x20AC.
    char32_t code = lead & (0x7FU >> size);
    for (const char c : text.substr(1, size - 1)) {
        if (!is_continuation(c)) {
            return std::nullopt;
        }
        code = code << 6 | (static_cast<unsigned char>(c) & 0x3F);
    }
    // Two-byte forms need no check here, since the smallest lead accepted, 0xC2, already gives
    // 0x80.
    const bool overlong = (size == 3 && code < 0x800) || (size == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return std::nullopt;
    }
    return Utf8Char{code, size};
}

// Does not check the code: the caller passes one that UTF-8 can encode, as `first_char` returns.
void append_utf8(std::string& text, char32_t code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
        return;
    }
    const int continuations = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    // The low byte of the shifted mask is 0xC0, 0xE0 or 0xF0 for one, two or three continuations,
    // and the cast drops the rest. U+20AC gives 0xE0 | 2, which is 0xE2.
    text += static_cast<char>(0xFF80U >> continuations | code >> (6 * continuations));
    for (int i = continuations - 1; i >= 0; --i) {
        text += static_cast<char>(0x80 | (code >> (6 * i) & 0x3F));
    }
}

bool is_valid_utf8(std::string_view text) {
    while (const auto c = first_char(text)) {
        text.remove_prefix(c->size);
    }
    // The loop stops at the end or at the first invalid byte; only the end leaves nothing over.
    return text.empty();
}

std::string to_valid_utf8(std::string_view text) {
    std::string result;
    while (!text.empty()) {
        const auto [code, size] = first_char_or_replacement(text);
        append_utf8(result, code);
        text.remove_prefix(size);
    }
    return result;
}

// Counts the bytes that start a character, which is exact for valid UTF-8. A stray continuation
// byte counts as none here, but as one in `first_chars`.
size_t count_chars(std::string_view text) {
    return text.size() - std::ranges::count_if(text, is_continuation);
}

std::string_view first_chars(std::string_view text, size_t count) {
    size_t size = 0;
    for (; count > 0 && size < text.size(); --count) {
        size += first_char_or_replacement(text.substr(size)).size;
    }
    return text.substr(0, size);
}

std::string_view first_bytes(std::string_view text, size_t size) {
    // A size at or past the end needs no step back and gives the whole text.
    while (size > 0 && size < text.size() && is_continuation(text[size])) {
        --size;
    }
    return text.substr(0, size);
}

bool steers_terminal(char32_t code) {
    return (code >= 0x80 && code < 0xA0) || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string escape_controls(std::string_view text) {
    std::string result;
    while (!text.empty()) {
        const auto [code, size] = first_char_or_replacement(text);
        text.remove_prefix(size);
        if (code == '\n') {
            result += "\\n";
        } else if (code == '\r') {
            result += "\\r";
        } else if (code == '\t') {
            result += "\\t";
        } else if (code < 0x20 || code == 0x7F || steers_terminal(code)) {
            result += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(code));
        } else {
            append_utf8(result, code);
        }
    }
    return result;
}

std::string excerpt(std::string_view value) {
    // Measured as it is shown, escaped: one byte may take six.
    std::string kept;
    for (size_t shown = 0; !value.empty();) {
        const auto [code, size] = first_char_or_replacement(value);
        std::string character;
        append_utf8(character, code);
        // Each character shows as at least one byte, so the loop ends soon after the limit however
        // long the value is. The mark is added on top of the limit, and what is kept stays
        // unescaped.
        shown += escape_controls(character).size();
        if (shown > max_excerpt_bytes) {
            return kept + "…";
        }
        kept += character;
        value.remove_prefix(size);
    }
    return kept;
}

} // namespace tarnvel
