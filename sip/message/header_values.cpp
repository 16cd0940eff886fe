/*
 * Converts header values between text and structs. The name-address and Via readers first cut off
 * one list element and its parameters, then take the remaining value apart, while the CSeq reader
 * works on the whole text. A required piece that cannot be read makes the result empty, so no
 * half-filled struct comes back. Printing builds one normal form, which may differ from the text
 * that was read.
 */
#include "sip/message/header_values.h"

namespace tarnvel::sip {
namespace {

constexpr std::string_view blanks = " \t";

struct ValueWithParameters {
    std::string_view value;
    Parameters parameters;
};

// Separators inside quotes or angle brackets do not cut: `"Desk, East" <sip:a@b;lr>;tag=1,
// <sip:c@d>` gives the value `"Desk, East" <sip:a@b;lr>` and the parameter tag=1.
ValueWithParameters first_element(std::string_view list) {
    const std::string_view element = list.substr(0, find_unenclosed(list, ','));
    // Without a ";" the search yields npos, and substr(npos) below would throw; the minimum leaves
    // an empty parameter text instead.
    const size_t end = std::min(find_unenclosed(element, ';'), element.size());
    return {trim_blanks(element.substr(0, end)), parse_parameters(element.substr(end))};
}

std::string without_blanks(std::string_view text) {
    std::string packed(text);
    std::erase_if(packed, [](char c) { return blanks.contains(c); });
    return packed;
}

} // namespace

// Without angle brackets all parameters are the header's, not the URI's (RFC 3261 section 20.10).
std::optional<NameAddr> NameAddr::parse(std::string_view text) {
    auto [address, parameters] = first_element(text);
    std::string name;
    if (const size_t open = find_unenclosed(address, '<'); open != std::string_view::npos) {
        // The value is already trimmed, so this refuses text after the bracket. It also ensures
        // that the length computed below cannot go under zero.
        if (!address.ends_with('>')) {
            return std::nullopt;
        }
        // The name is taken before `address` is narrowed, because `open` counts from the old
        // start.
        name = unquote(trim_blanks(address.substr(0, open)));
        address = trim_blanks(address.substr(open + 1, address.size() - open - 2));
    }
    auto uri = Uri::parse(address);
    if (!uri) {
        return std::nullopt;
    }
    return NameAddr{std::move(*uri), std::move(parameters), name.empty() ? std::nullopt : std::optional(name)};
}

std::string NameAddr::to_string() const {
    return fmt::format("{}<{}>{}", display_name ? quote(*display_name) + ' ' : "", uri, print_parameters(parameters));
}

std::optional<std::string> NameAddr::tag() const {
    // An empty tag is reported like a missing one; find_parameter() gives "" for both "tag" and
    // "tag=".
    auto value = find_parameter(parameters, "tag");
    return value == "" ? std::nullopt : value;
}

// Blanks may stand around each "/" and ":", so the protocol ends at the first one after the transport's name.
std::optional<Via> Via::parse(std::string_view text) {
    auto [value, parameters] = first_element(text);
    if (std::ranges::count(value, '/') != 2) {
        return std::nullopt;
    }
    // In "SIP / 2.0 / UDP host : 5060" the search starts after the last "/", skips to "UDP" and
    // stops at the blank behind it. Packing the two halves gives "SIP/2.0/UDP" and "host:5060".
    const size_t end = value.find_first_of(blanks, value.find_first_not_of(blanks, value.rfind('/') + 1));
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    auto sent_by = HostPort::parse(without_blanks(value.substr(end)));
    if (!sent_by) {
        return std::nullopt;
    }
    return Via{without_blanks(value.substr(0, end)), std::move(*sent_by), std::move(parameters)};
}

std::string Via::to_string() const {
    return fmt::format("{} {}{}", protocol, sent_by.to_string(), print_parameters(parameters));
}

std::optional<CSeq> CSeq::parse(std::string_view text) {
    const size_t end = std::min(text.find_first_of(blanks), text.size());
    const auto number = parse_number<uint32_t>(text.substr(0, end));
    const std::string_view method = trim_blanks(text.substr(end));
    // is_token() refuses empty text, so a number without a method fails here.
    if (!number || !is_token(method)) {
        return std::nullopt;
    }
    return CSeq{*number, std::string(method)};
}

std::string CSeq::to_string() const {
    return fmt::format("{} {}", number, method);
}

} // namespace tarnvel::sip
