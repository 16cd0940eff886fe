/*
 * Turns typed text into a SIP URI in one of two ways. Text that begins with "sip:" must already be
 * a complete address and goes through unchanged; anything else is reduced to a telephone number,
 * checked, and placed at the account's domain. Both ways end in `sip::Uri::parse`.
 */
#include "daemon/sip/destination.h"

#include "base/text.h"

namespace tarnvel::daemon {
namespace {

constexpr std::string_view scheme = "sip:";
constexpr size_t max_digits = 15;

// Each piece cut off is trimmed by itself, so what `trim` takes from the ends goes from the middle
// as well.
std::string without_white_space(std::string_view text) {
    std::string kept;
    for (text = trim(text); !text.empty();) {
        const std::string_view first = first_chars(text, 1);
        kept += trim(first);
        text.remove_prefix(first.size());
    }
    return kept;
}

// Also true of empty text, so both callers check the length or emptiness first.
bool is_all_digits(std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<sip::Uri> parse_address(std::string_view address) {
    // Without the scheme only user and host are left: "sip:ann" has no '@' and "sip:@example.com"
    // has no user, so both fail whatever the parser says.
    const auto parts = split_once(address.substr(scheme.size()), '@');
    auto uri = sip::Uri::parse(address);
    if (!parts || parts->first.empty() || parts->second.empty() || without_white_space(address) != address || !uri) {
        return fail("malformed SIP URI");
    }
    return uri;
}

Result<> check_international(std::string_view digits) {
    if (digits.size() < 7 || digits.size() > max_digits) {
        return fail("E.164 number must have 7-15 digits");
    }
    if (!is_all_digits(digits)) {
        return fail("E.164 number must be digits after the leading +");
    }
    if (digits.starts_with('0')) {
        return fail("E.164 country code cannot start with 0");
    }
    return {};
}

Result<> check_national(std::string_view digits) {
    // Comes before the length check, so that "abc" gets the general hint and "5" the one about
    // length.
    if (digits.empty() || !is_all_digits(digits)) {
        return fail("type a phone number or a SIP address (sip:...)");
    }
    if (digits.size() < 2 || digits.size() > max_digits) {
        return fail("phone number must have 2-15 digits");
    }
    return {};
}

} // namespace

Result<sip::Uri> normalize_destination(std::string_view destination, std::string_view account_domain) {
    destination = trim(destination);
    if (destination.empty()) {
        return fail("destination is empty");
    }
    if (destination.starts_with(scheme)) {
        return parse_address(destination);
    }
    std::string number = without_white_space(destination);
    std::erase_if(number, [](char c) { return std::string_view("()-.").contains(c); });
    // "+49 (30) 123-456" has become "+4930123456" here. The check sees the ten digits without the
    // plus, while the URI keeps it.
    TRY(number.starts_with('+') ? check_international(std::string_view(number).substr(1)) : check_national(number));
    auto uri = sip::Uri::parse(fmt::format("{}{}@{}", scheme, number, account_domain));
    if (!uri) {
        return fail("could not build SIP URI from number");
    }
    return uri;
}

} // namespace tarnvel::daemon
