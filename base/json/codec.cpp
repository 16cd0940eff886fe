/*
 * Reads C++ values from JSON and writes them back, with refusals phrased alike across the types.
 * Single values are checked by their own codecs. Records go through a table of type-erased fields:
 * it matches keys, applies the record's rules and hands each value to that field's function, which
 * leads back to the codec of the field's type. The quoting mode travels down with each read and is
 * only ever tightened to withheld, never loosened. The first error ends a read, so a record may
 * then be partly filled.
 */
#include "base/json/codec.h"

namespace tarnvel {
namespace {

// Both types are tried because neither covers the other: -1 fits only the signed one, 2^63 only
// the unsigned one.
bool is_integer(const Json& json) {
    return json.as_integer<int64_t>() || json.as_integer<uint64_t>();
}

// Null, arrays and objects are named by kind alone, so an error never prints a whole container.
// Other values are quoted after their kind unless quoting is withheld.
std::string describe_found(const Json& json, Quoting quoting) {
    if (json.is_null() || json.as_array() || json.as_object()) {
        return json.is_null() ? "null" : json.as_array() ? "sequence" : "map";
    }
    const std::string_view type = json.as_bool()     ? "boolean"
                                  : json.as_string() ? "string"
                                  : is_integer(json) ? "integer"
                                                     : "floating point";
    if (quoting == Quoting::Withheld) {
        return std::string(type);
    }
    return json.as_string() ? fmt::format("{} {}", type, diagnostic(*json.as_string()))
                            : fmt::format("{} `{}`", type, json.dump());
}

// Zero is not empty: a count of 0 is still written for a field listed in `omit_empty`.
bool is_empty(const Json& json) {
    return json.is_null() || json.as_bool() == false || json.as_string() == "" ||
           (json.as_array() && json.as_array()->empty()) || (json.as_object() && json.as_object()->empty());
}

} // namespace

JsonError invalid_type(const Json& found, std::string_view expected, Quoting quoting) {
    return found.error(fmt::format("invalid type: {}, expected {}", describe_found(found, quoting), expected));
}

JsonResult<bool> JsonCodec<bool>::read(const Json& json, Quoting quoting) {
    if (const auto value = json.as_bool()) {
        return *value;
    }
    return fail(invalid_type(json, "a boolean", quoting));
}

JsonResult<std::string> JsonCodec<std::string>::read(const Json& json, Quoting quoting) {
    if (const auto value = json.as_string()) {
        return std::string(*value);
    }
    return fail(invalid_type(json, "a string", quoting));
}

JsonResult<Uuid> JsonCodec<Uuid>::read(const Json& json, Quoting quoting) {
    if (!json.as_string()) {
        return fail(invalid_type(json, "a formatted UUID string", quoting));
    }
    const auto id = Uuid::parse(*json.as_string());
    if (!id) {
        return fail(json.error(fmt::format("UUID parsing failed: {}", id.error())));
    }
    return *id;
}

JsonResult<Timestamp> JsonCodec<Timestamp>::read(const Json& json, Quoting quoting) {
    // A value that is no text and a text that is no valid time both end in the error below.
    if (const auto time = json.as_string().and_then(parse_rfc3339)) {
        return *time;
    }
    return fail(invalid_type(json, "an RFC 3339 time", quoting));
}

Json JsonCodec<TimestampUs>::write(TimestampUs time) {
    return us_to_rfc3339(time.time_since_epoch().count()).value_or(to_rfc3339(Timestamp()));
}

JsonResult<TimestampUs> JsonCodec<TimestampUs>::read(const Json& json, Quoting quoting) {
    if (const auto unix_us = json.as_string().and_then(rfc3339_to_us)) {
        return TimestampUs(std::chrono::microseconds(*unix_us));
    }
    return fail(invalid_type(json, "an RFC 3339 time", quoting));
}

namespace detail {

// Tells a wrong kind from a wrong range. For an 8-bit unsigned field, 1.5 is an invalid type,
// while 300 gives "invalid value: integer `300`, expected u8".
JsonError invalid_integer(const Json& found, bool is_signed, size_t bits, Quoting quoting) {
    const auto expected = fmt::format("{}{}", is_signed ? 'i' : 'u', bits);
    if (!is_integer(found)) {
        return invalid_type(found, expected, quoting);
    }
    return found.error(fmt::format("invalid value: {}, expected {}", describe_found(found, quoting), expected));
}

// The caller uses the result as an index into its own enumeration table, so `texts` must be in
// that table's order.
JsonResult<size_t> read_variant(const Json& json, std::span<const std::string_view> texts, Quoting quoting) {
    std::optional<std::string_view> text = json.as_string();
    // The long form of "tcp" is {"tcp": null}.
    if (const auto* members = json.as_object(); members && members->size() == 1) {
        if (!members->front().second.is_null()) {
            return fail(invalid_type(members->front().second, "unit", quoting));
        }
        text = members->front().first;
    }
    // Still unset for a number, an array, or an object with no member or several.
    if (!text) {
        return fail(invalid_type(json, "variant identifier", quoting));
    }
    if (const auto found = std::ranges::find(texts, *text); found != texts.end()) {
        return found - texts.begin();
    }
    // Two texts read "expected `a` or `b`", three read "expected one of `a`, `b`, `c`". The text
    // that was sent is replaced by an ellipsis when quoting is withheld.
    return fail(json.error(fmt::format("unknown variant `{}`, expected {}`{}`",
                                       quoting == Quoting::Allowed ? *text : "…", texts.size() > 2 ? "one of " : "",
                                       fmt::join(texts, texts.size() > 2 ? "`, `" : "` or `"))));
}

// Builds `keys_` parallel to `fields_`, so one index serves both. A field `type_` gets the key
// "type", but the lists in the rules are matched against the field name, underscore included.
JsonRecord::JsonRecord(std::string_view name, const JsonRules& rules, std::vector<JsonField> fields)
    : name_(name), rules_(rules), fields_(std::move(fields)) {
    for (const JsonField& field : fields_) {
        const std::string_view key = field.name.substr(0, field.name.find_last_not_of('_') + 1);
        keys_.push_back(rules_.camel_case ? to_camel_case(key) : std::string(key));
    }
}

Json JsonRecord::write(const void* record) const {
    Json::Object members;
    members.reserve(fields_.size() + 1);
    if (!rules_.tag.empty()) {
        members.emplace_back(rules_.tag, to_snake_case(name_));
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
        Json value = fields_[i].write(record);
        // For an optional only null counts as empty: one that holds "" is written even when listed
        // in `omit_empty`, whereas a plain empty text listed there is left out.
        const bool absent = fields_[i].optional && value.is_null();
        const bool empty = absent || (!fields_[i].optional && is_empty(value));
        if (!(absent && rules_.omit_absent) && !(empty && lists(rules_.omit_empty, fields_[i].name))) {
            members.emplace_back(keys_[i], std::move(value));
        }
    }
    // The tag is already among the members, so it is sorted with them and need not stay first.
    if (rules_.sorted) {
        std::ranges::sort(members, {}, &Json::Member::first);
    }
    return members;
}

// `record` must point to an initialised object of the type that the fields were made for: a field
// that is neither sent nor required is left untouched.
JsonResult<void> JsonRecord::read(const Json& json, Quoting quoting, void* record) const {
    std::vector<bool> seen(fields_.size());
    if (const auto* members = json.as_object()) {
        for (const auto& [key, value] : *members) {
            const size_t index = std::ranges::find(keys_, key) - keys_.begin();
            if (index == keys_.size()) {
                continue;
            }
            // Checked before the value is read, so a repeated key never overwrites the first
            // value.
            if (seen[index]) {
                return fail(value.error(fmt::format("duplicate field `{}`", key)));
            }
            seen[index] = true;
            TRY(read_field(index, value, quoting, record));
        }
    } else if (const auto* elements = json.as_array()) {
        for (size_t index = 0; const Json& value : *elements) {
            // Elements are read from left to right, so a bad value among the declared fields is
            // reported before a surplus one.
            if (index == fields_.size()) {
                JsonError error = value.error("trailing characters");
                error.kind = JsonError::Kind::Syntax;
                return fail(error);
            }
            seen[index] = true;
            TRY(read_field(index++, value, quoting, record));
        }
    } else {
        // A record that holds a secret may have been sent as one text, secret and all.
        return fail(
            invalid_type(json, fmt::format("struct {}", name_), rules_.secret.empty() ? quoting : Quoting::Withheld));
    }

    // Applies to both forms: an array may stop early if the remaining fields are optional or
    // defaulted. With two required fields, [1] fails at index 1 with "invalid length 1".
    for (size_t index = 0; index < fields_.size(); ++index) {
        if (seen[index] || !is_required(index)) {
            continue;
        }
        return fail(json.error(json.as_object()
                                   ? fmt::format("missing field `{}`", keys_[index])
                                   : fmt::format("invalid length {}, expected struct {} with {} element{}", index,
                                                 name_, fields_.size(), fields_.size() == 1 ? "" : "s")));
    }
    return {};
}

// Withholding is passed on to the field's codec, so it also covers values nested in a secret. The
// key is put before the reason to show which field failed, as in "password: invalid type: integer,
// expected a string".
JsonResult<void> JsonRecord::read_field(size_t index, const Json& json, Quoting quoting, void* record) const {
    if (!lists(rules_.secret, fields_[index].name)) {
        return fields_[index].read(json, quoting, record);
    }
    auto result = fields_[index].read(json, Quoting::Withheld, record);
    if (!result) {
        result.error().reason.insert(0, keys_[index] + ": ");
    }
    return result;
}

bool JsonRecord::is_required(size_t index) const {
    return !fields_[index].optional && !lists(rules_.defaulted, fields_[index].name);
}

} // namespace detail
} // namespace tarnvel
