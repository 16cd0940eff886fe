/*
 * Reads, changes and sorts `Json` values through the variant they hold. The accessors answer a
 * type that does not match with nothing instead of throwing, while `set` insists on an object.
 * `find`, `set` and `sorted` agree that the last of several equal keys counts.
 */
#include "base/json/value.h"

#include <map>

namespace tarnvel {

std::string JsonError::message() const {
    return line == 0 ? reason : fmt::format("{} at line {} column {}", reason, line, column);
}

std::optional<bool> Json::as_bool() const {
    const auto* value = std::get_if<bool>(&value_);
    return value ? std::optional(*value) : std::nullopt;
}

std::optional<double> Json::as_double() const {
    if (const auto* value = std::get_if<double>(&value_)) {
        return *value;
    }
    // Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
    if (const auto* value = std::get_if<uint64_t>(&value_)) {
        return static_cast<double>(*value);
    }
    if (const auto* value = std::get_if<int64_t>(&value_)) {
        return static_cast<double>(*value);
    }
    return std::nullopt;
}

std::optional<std::string_view> Json::as_string() const {
    const auto* value = std::get_if<std::string>(&value_);
    // The type is spelled out so that the view refers to the string held here; a deduced
    // `std::optional<std::string>` would be a temporary copy.
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

const Json* Json::find(std::string_view key) const {
    const Object* members = as_object();
    if (!members) {
        return nullptr;
    }
    const auto member = std::ranges::find(members->rbegin(), members->rend(), key, &Member::first);
    return member == members->rend() ? nullptr : &member->second;
}

const Json& Json::operator[](std::string_view key) const {
    // Shared by all failed look-ups, so the reference outlives the call and `json["a"]["b"]` gives
    // null even without an `a`.
    static const Json null;
    const Json* member = find(key);
    return member ? *member : null;
}

Json& Json::set(std::string_view key, Json value) {
    // Throws `std::bad_variant_access` when this is no object, a default null included.
    auto& members = std::get<Object>(value_);
    if (const auto member = std::ranges::find(members.rbegin(), members.rend(), key, &Member::first);
        member != members.rend()) {
        member->second = std::move(value);
    } else {
        members.emplace_back(key, std::move(value));
    }
    return *this;
}

Json Json::sorted() const {
    if (const Array* elements = as_array()) {
        Array result;
        std::ranges::transform(*elements, std::back_inserter(result), &Json::sorted);
        return result;
    }
    if (const Object* members = as_object()) {
        std::map<std::string_view, const Json*> by_key;
        for (const auto& [key, value] : *members) {
            // A later member overwrites an earlier one: `{"b":1,"a":2,"b":3}` becomes
            // `{"a":2,"b":3}`.
            by_key[key] = &value;
        }
        // Arrays and objects are built anew and lose their line and column; other values are
        // copied with theirs.
        Object result;
        for (const auto& [key, value] : by_key) {
            result.emplace_back(key, value->sorted());
        }
        return result;
    }
    return *this;
}

} // namespace tarnvel
