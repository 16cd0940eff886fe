#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvel::http {

/// Decoded keys and values, in their order.
using Query = std::vector<std::pair<std::string, std::string>>;

/// Escapes all but the unreserved characters, so that the text is one path segment or one query value.
/// A segment "." or ".." keeps its meaning, and is the caller's to refuse.
std::string percent_encode(std::string_view text);
/// A "%" that starts no escape stands for itself.
std::string percent_decode(std::string_view text);

/// "a=1&b=x%20y", without a question mark.
std::string encode_query(const Query& query);
/// Reads form encoding: "+" is a blank, and a key without "=" has an empty value.
Query parse_query(std::string_view text);

/// `reference`, which may be relative, as seen from `base` (RFC 3986 section 5).
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

} // namespace tarnvel::http
