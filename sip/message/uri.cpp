/*
 * Checks URIs and host-port pairs and takes them apart. Uri::parse() keeps the full text for
 * printing and comparing and, for the two SIP schemes, fills the parts beside it, leaving the host
 * and port to HostPort::parse(). The text has no setter, so text and parts cannot drift apart.
 */
#include "sip/message/uri.h"

#include "sip/message/syntax.h"

#include <algorithm>

namespace tarnvel::sip {
namespace {

bool is_host(std::string_view text) {
    if (text.starts_with('[') && text.ends_with(']')) {
        // The first character outside the set must be the closing bracket: in "[::1]" that is
        // index 4 of 5. Only the characters are checked, not whether they form an address.
        return text.size() > 2 && text.find_first_not_of("0123456789abcdefABCDEF:.", 1) == text.size() - 1;
    }
    return is_alphanumeric_or("-._", text);
}

bool would_break_a_header(char c) {
    return is_control(c) || std::string_view(" <>\"").contains(c);
}

} // namespace

std::optional<HostPort> HostPort::parse(std::string_view text) {
    // A closing bracket at the end means that the colons belong to an IPv6 address. In
    // "[::1]:5060" the last colon starts the port. A bare "::1" is split into ":" and 1, and
    // is_host() then refuses the ":".
    const size_t colon = text.ends_with(']') ? std::string_view::npos : text.rfind(':');
    HostPort parsed{std::string(text.substr(0, colon))};
    if (colon != std::string_view::npos) {
        parsed.port = parse_number<uint16_t>(text.substr(colon + 1));
        // A colon commits the text to a port, so "host:70000", which does not fit 16 bits, fails
        // instead of losing its port.
        if (!parsed.port) {
            return std::nullopt;
        }
    }
    return is_host(parsed.host) ? std::optional(std::move(parsed)) : std::nullopt;
}

std::string HostPort::to_string() const {
    return port ? fmt::format("{}:{}", host, *port) : host;
}

std::string Uri::scheme() const {
    return to_lower(std::string_view(text_).substr(0, text_.find(':')));
}

Result<Uri> Uri::parse(std::string_view text) {
    if (std::ranges::any_of(text, would_break_a_header)) {
        return fail("invalid URI: it holds a control character, a blank, an angle bracket or a double quote");
    }
    const auto parts = split_once(text, ':');
    if (!parts || !is_alphanumeric_or("+-.", parts->first) || parts->second.empty()) {
        return fail("invalid URI: expected a scheme, a colon and an address");
    }
    Uri uri;
    uri.text_ = text;
    if (const std::string scheme = to_lower(parts->first); scheme != "sip" && scheme != "sips") {
        return uri;
    }

    // A user part may hold ";" and "?", so the at-sign is looked for first.
    std::string_view address = parts->second;
    if (const auto user_and_host = split_once(address, '@')) {
        // Cuts off a password: "alice:pw" leaves "alice".
        uri.user_ = user_and_host->first.substr(0, user_and_host->first.find(':'));
        if (uri.user_.empty()) {
            return fail("invalid URI: the user part is empty");
        }
        address = user_and_host->second;
    }
    // In "sip:alice@host:5070;lr?Subject=x" the address is now "host:5070;lr?Subject=x" and the
    // host part ends at 9, which leaves "lr" as the only parameter.
    const size_t host_end = std::min(address.find_first_of(";?"), address.size());
    auto host_port = HostPort::parse(address.substr(0, host_end));
    if (!host_port) {
        return fail("invalid URI: bad host or port");
    }
    uri.host_port_ = std::move(*host_port);
    // When "?" comes first there are no parameters, and a ";" after it belongs to the URI's
    // headers.
    if (address.substr(host_end).starts_with(';')) {
        const std::string_view parameters = address.substr(host_end + 1);
        uri.parameters_ = parse_parameters(parameters.substr(0, parameters.find('?')));
    }
    return uri;
}

} // namespace tarnvel::sip
