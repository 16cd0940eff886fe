/*
 * Escapes and unescapes text for URLs, builds and splits query strings on top of that, and
 * resolves references through Boost.URL.
 */
#include "base/http/url.h"

#include "base/text.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

namespace tarnvel::http {

std::string percent_encode(std::string_view text) {
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string percent_decode(std::string_view text) {
    std::string decoded;
    while (!text.empty()) {
        // Without two hex digits after it, the percent sign is copied and only it is consumed:
        // "%41%4" becomes "A%4".
        const auto byte =
            text[0] == '%' && text.size() >= 3 ? parse_integer<uint8_t>(text.substr(1, 2), 16) : std::nullopt;
        decoded += byte ? static_cast<char>(*byte) : text[0];
        text.remove_prefix(byte ? 3 : 1);
    }
    return decoded;
}

std::string encode_query(const Query& query) {
    std::string text;
    for (const auto& [key, value] : query) {
        text.append(text.empty() ? "" : "&").append(percent_encode(key)).append("=").append(percent_encode(value));
    }
    return text;
}

Query parse_query(std::string_view text) {
    const auto decode = [](std::string_view part) {
        // Blanks are restored before escapes are decoded; the other way round, "%2B" would become
        // "+" and then a blank.
        return to_valid_utf8(percent_decode(replace_all(part, "+", " ")));
    };
    Query query;
    // Splitting comes before decoding, so an escaped "%26" stays inside its value. The empty pair
    // in "a=1&&b=2" is skipped.
    for (const std::string_view pair : split(text, '&')) {
        if (!pair.empty()) {
            const auto [key, value] = split_once(pair, '=').value_or(std::pair{pair, ""});
            query.emplace_back(decode(key), decode(value));
        }
    }
    return query;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    // The base must have a scheme, while the reference may lack one.
    const auto from = boost::urls::parse_uri(base);
    const auto to = boost::urls::parse_uri_reference(reference);
    boost::urls::url resolved;
    if (!from || !to || !boost::urls::resolve(*from, *to, resolved)) {
        return std::nullopt;
    }
    return std::string(resolved.buffer());
}

} // namespace tarnvel::http
