/*
 * Builds the Refer-To headers for a call transfer and reads the status that a SIP fragment
 * reports.
 */
#include "sip/refer.h"

#include "base/http/url.h"

namespace tarnvel::sip {

Header refer_to(const Uri& target) {
    return {"Refer-To", fmt::format("<{}>", target)};
}

Header refer_to_with_replaces(const Uri& target, const DialogId& consultation) {
    // The tags are named as the target will see them.
    const std::string replaces =
        fmt::format("{};to-tag={};from-tag={}", consultation.call_id, consultation.remote_tag, consultation.local_tag);
    // Unencoded, the ";" and "=" in `replaces` would read as parts of the URI or header.
    return {"Refer-To", fmt::format("<{}?Replaces={}>", target, http::percent_encode(replaces))};
}

std::optional<StatusCode> sipfrag_status(std::string_view body) {
    // Splitting also drops a CR: "SIP/2.0 180 Ringing" gives 180.
    const auto words = split_words(body.substr(0, body.find('\n')));
    if (!is_valid_utf8(body) || words.size() < 2 || !words[0].starts_with("SIP/")) {
        return std::nullopt;
    }
    return parse_number<StatusCode>(words[1]);
}

} // namespace tarnvel::sip
