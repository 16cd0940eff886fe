#pragma once

#include "base/error.h"
#include "base/text.h"

/// The words and numbers of SDP and of other line-based bodies.
namespace tarnvel::sip {

/// What stands between runs of white space.
std::vector<std::string_view> split_words(std::string_view text);

/// Decimal digits, with an optional leading "+", that fit `T`.
template <std::unsigned_integral T>
Result<T> parse_decimal(std::string_view text) {
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    const std::string_view digits = text.substr(text.starts_with('+') ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail("invalid digit found in string");
    }
    if (const auto value = parse_integer<T>(digits)) {
        return *value;
    }
    return fail("number too large to fit in target type");
}

} // namespace tarnvel::sip
