/*
 * Looks headers up by name in the order they were added, treating compact and long names as one.
 * Lookups hand out views into the stored strings, so a result must not be used after the
 * collection is changed or destroyed.
 */
#include "sip/message/headers.h"

#include "sip/message/syntax.h"

#include <algorithm>

namespace tarnvel::sip {
namespace {

constexpr std::pair<std::string_view, std::string_view> compact_names[] = {
    {"b", "Referred-By"},  {"c", "Content-Type"}, {"e", "Content-Encoding"}, {"f", "From"},
    {"i", "Call-ID"},      {"k", "Supported"},    {"l", "Content-Length"},   {"m", "Contact"},
    {"o", "Event"},        {"r", "Refer-To"},     {"s", "Subject"},          {"t", "To"},
    {"u", "Allow-Events"}, {"v", "Via"},          {"x", "Session-Expires"},
};

// Other names, and single letters not in the table, come back unchanged.
std::string_view long_form(std::string_view name) {
    if (name.size() == 1) {
        for (const auto& [compact, full] : compact_names) {
            if (equals_ignoring_case(name, compact)) {
                return full;
            }
        }
    }
    return name;
}

} // namespace

// Only the stored name is expanded, not `long_name`: a stored "v" answers to "Via", but asking for
// "v" finds neither. Callers therefore pass long names.
bool Header::is(std::string_view long_name) const {
    return equals_ignoring_case(long_form(name), long_name);
}

void Headers::replace(std::string name, std::string value) {
    // The predicate still reads `name`, so it may be moved away only after the removal.
    std::erase_if(headers_, [&](const Header& header) { return header.is(name); });
    add(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    const auto found = std::ranges::find_if(headers_, [&](const Header& header) { return header.is(name); });
    return found == headers_.end() ? std::nullopt : std::optional<std::string_view>(found->value);
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const Header& header : headers_) {
        if (header.is(name)) {
            values.push_back(header.value);
        }
    }
    return values;
}

std::vector<std::string_view> Headers::get_list(std::string_view name) const {
    std::vector<std::string_view> elements;
    for (const std::string_view value : get_all(name)) {
        // The elements view the stored values, not the temporary vector. "Contact: a, b" followed
        // by "m: c" gives a, b, c.
        std::ranges::copy(split_list(value), std::back_inserter(elements));
    }
    return elements;
}

} // namespace tarnvel::sip
