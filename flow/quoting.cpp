/*
 * Quotes a text one code point at a time: a short escape where there is one, the character itself
 * where `shows_by_itself` allows it, and otherwise its number in hex.
 */
#include "flow/quoting.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cwctype>

namespace tarnvel::flow {
namespace {

/// The blanks, format characters and private-use code points that the C library counts as printable.
constexpr std::pair<char32_t, char32_t> invisible_ranges[] = {
    {0xA0, 0xA0},     {0xAD, 0xAD},     {0x61C, 0x61C},      {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},    {0x3000, 0x3000}, {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0000, 0x10FFFF},
};

bool shows_by_itself(char32_t code) {
    if (code < 0xA0) {
        return code >= 0x20 && code < 0x7F;
    }
    if (std::ranges::any_of(invisible_ranges,
                            [&](auto range) { return code >= range.first && code <= range.second; })) {
        return false;
    }
    // Made once and kept, so the answer does not hang on the program's own locale. If it cannot be
    // made, whatever passed the table counts as visible. Combining marks are escaped because they
    // would merge with the character before them.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return !unicode || (iswprint_l(code, unicode) && !iswctype_l(code, wctype_l("combining", unicode), unicode));
}

} // namespace

std::string in_quotes(std::string_view text) {
    // The length is given because the last character is a NUL, where the literal would otherwise
    // seem to end. Both strings share their indexes: the tab at 2 becomes `t`.
    constexpr std::u32string_view escaped(U"\"\\\t\r\n\0", 6);
    constexpr std::string_view escapes = "\"\\trn0";
    std::string result = "\"";
    while (!text.empty()) {
        // Undecodable input costs one byte and shows as U+FFFD, so the loop still moves on.
        const auto [code, size] = first_char(text).value_or(Utf8Char{U'\uFFFD', 1});
        text.remove_prefix(size);
        if (const size_t index = escaped.find(code); index != escaped.npos) {
            result += {'\\', escapes[index]};
        } else if (shows_by_itself(code)) {
            append_utf8(result, code);
        } else {
            result += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(code));
        }
    }
    return result + '"';
}

} // namespace tarnvel::flow
