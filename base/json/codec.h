#pragma once

#include "base/json/value.h"
#include "base/timestamp.h"
#include "base/uuid.h"

#include <map>

/// JSON from a type's declaration. `Json(value)` writes and `parse_json<T>(text)` reads: booleans, numbers, texts,
/// `Uuid`, `Timestamp`, described enumerations and records, and optionals, vectors and maps of those. A variant is
/// written as its alternative. A type with a form of its own specialises `JsonCodec`.
///
/// Reading is strict: types and ranges must fit, a key may come once, and a field is required unless it is optional
/// or `defaulted`. Null is none for an optional, and refused elsewhere, a `defaulted` field's too. Unknown keys are
/// skipped. A record is also read from an array of its values in declared order.
namespace tarnvel {

/// Where a record departs from the plain form, it says so in a member:
///
///     static constexpr JsonRules json_rules{.defaulted = "enabled transport", .secret = "password"};
///
/// The lists hold field names between blanks, and are checked when the record is compiled. A field's key is its
/// name, less a trailing underscore.
struct JsonRules {
    /// Keys are written like "installId".
    bool camel_case = false;
    /// An absent optional is left out, rather than written as null.
    bool omit_absent = false;
    /// Keys are written in ascending order, rather than as declared.
    bool sorted = false;
    /// A first key, whose value is the record's name in snake case.
    std::string_view tag;
    /// Fields that keep their initial value when their key is missing.
    std::string_view defaulted;
    /// Fields that are left out when absent, false or empty.
    std::string_view omit_empty;
    /// Fields whose value no error may quote.
    std::string_view secret;
};

template <class T>
using JsonResult = Result<T, JsonError>;

/// Whether an error may quote the value it is about.
enum class Quoting { Allowed, Withheld };

/// "invalid type: string "x", expected a boolean"
JsonError invalid_type(const Json& found, std::string_view expected, Quoting quoting);

template <class T>
JsonResult<T> from_json(const Json& json, Quoting quoting = Quoting::Allowed) {
    if constexpr (std::same_as<T, Json>) {
        return json;
    } else {
        return JsonCodec<T>::read(json, quoting);
    }
}

template <class T>
JsonResult<T> parse_json(std::string_view text, Quoting quoting = Quoting::Allowed) {
    TRY_ASSIGN(const Json json, Json::parse(text));
    return from_json<T>(json, quoting);
}

template <>
struct JsonCodec<bool> {
    static JsonResult<bool> read(const Json& json, Quoting quoting);
};

template <>
struct JsonCodec<std::string> {
    static JsonResult<std::string> read(const Json& json, Quoting quoting);
};

template <>
struct JsonCodec<Uuid> {
    static Json write(const Uuid& id) { return id.to_string(); }
    static JsonResult<Uuid> read(const Json& json, Quoting quoting);
};

template <>
struct JsonCodec<Timestamp> {
    static Json write(Timestamp time) { return to_rfc3339(time); }
    static JsonResult<Timestamp> read(const Json& json, Quoting quoting);
};

/// RFC 3339 has no year before 0: such a time is written as the epoch.
template <>
struct JsonCodec<TimestampUs> {
    static Json write(TimestampUs time);
    static JsonResult<TimestampUs> read(const Json& json, Quoting quoting);
};

namespace detail {

JsonError invalid_integer(const Json& found, bool is_signed, size_t bits, Quoting quoting);
/// The position of the value's text among the texts.
JsonResult<size_t> read_variant(const Json& json, std::span<const std::string_view> texts, Quoting quoting);

constexpr bool lists(std::string_view names, std::string_view name) {
    while (!names.empty()) {
        const size_t end = std::min(names.find(' '), names.size());
        if (names.substr(0, end) == name) {
            return true;
        }
        names.remove_prefix(std::min(end + 1, names.size()));
    }
    return false;
}

template <class T>
constexpr JsonRules json_rules_of() {
    if constexpr (requires { T::json_rules; }) {
        return T::json_rules;
    } else {
        return {};
    }
}

template <class T>
constexpr bool names_only_fields(std::string_view names) {
    ptrdiff_t known = 0;
    for_each_field<T>([&](auto field) { known += lists(names, field.name) ? 1 : 0; });
    return names.empty() || known == std::ranges::count(names, ' ') + 1;
}

/// One field of a record with its type erased, so that the work on records is compiled once.
struct JsonField {
    std::string_view name;
    bool optional;
    Json (*write)(const void* record);
    JsonResult<void> (*read)(const Json& json, Quoting quoting, void* record);
};

class JsonRecord {
public:
    JsonRecord(std::string_view name, const JsonRules& rules, std::vector<JsonField> fields);

    Json write(const void* record) const;
    JsonResult<void> read(const Json& json, Quoting quoting, void* record) const;

private:
    JsonResult<void> read_field(size_t index, const Json& json, Quoting quoting, void* record) const;
    bool is_required(size_t index) const;

    std::string_view name_;
    JsonRules rules_;
    std::vector<JsonField> fields_;
    std::vector<std::string> keys_;
};

} // namespace detail

template <std::integral T>
struct JsonCodec<T> {
    static JsonResult<T> read(const Json& json, Quoting quoting) {
        if (const auto value = json.as_integer<T>()) {
            return *value;
        }
        return fail(detail::invalid_integer(json, std::is_signed_v<T>, sizeof(T) * 8, quoting));
    }
};

template <std::floating_point T>
struct JsonCodec<T> {
    static JsonResult<T> read(const Json& json, Quoting quoting) {
        if (const auto value = json.as_double()) {
            return static_cast<T>(*value);
        }
        return fail(invalid_type(json, "a number", quoting));
    }
};

template <DescribedEnum E>
struct JsonCodec<E> {
    static Json write(E value) { return to_text(value); }

    static JsonResult<E> read(const Json& json, Quoting quoting) {
        std::vector<std::string_view> texts;
        for (const auto& [value, text] : enum_texts<E>()) {
            texts.push_back(text);
        }
        TRY_ASSIGN(const size_t index, detail::read_variant(json, texts, quoting));
        return enum_texts<E>()[index].first;
    }
};

template <class T>
struct JsonCodec<std::optional<T>> {
    static Json write(const std::optional<T>& value) { return value ? Json(*value) : Json(); }

    static JsonResult<std::optional<T>> read(const Json& json, Quoting quoting) {
        std::optional<T> value;
        if (!json.is_null()) {
            TRY_ASSIGN(value, from_json<T>(json, quoting));
        }
        return value;
    }
};

template <class T>
struct JsonCodec<std::vector<T>> {
    static Json write(const std::vector<T>& values) { return Json::Array(values.begin(), values.end()); }

    static JsonResult<std::vector<T>> read(const Json& json, Quoting quoting) {
        if (!json.as_array()) {
            return fail(invalid_type(json, "a sequence", quoting));
        }
        std::vector<T> values;
        for (const Json& element : *json.as_array()) {
            TRY_ASSIGN(T value, from_json<T>(element, quoting));
            values.push_back(std::move(value));
        }
        return values;
    }
};

/// Keys are texts or enumerations. Of a repeated key the last value counts.
template <class Key, class T, class Compare>
struct JsonCodec<std::map<Key, T, Compare>> {
    using Map = std::map<Key, T, Compare>;

    static Json write(const Map& values) {
        Json::Object members;
        for (const auto& [key, value] : values) {
            members.emplace_back(fmt::format("{}", key), Json(value));
        }
        return members;
    }

    static JsonResult<Map> read(const Json& json, Quoting quoting) {
        if (!json.as_object()) {
            return fail(invalid_type(json, "a map", quoting));
        }
        Map values;
        for (const auto& [name, member] : *json.as_object()) {
            auto key = from_json<Key>(Json(name), quoting);
            if (!key) {
                return fail(member.error(key.error().reason));
            }
            TRY_ASSIGN(values[std::move(*key)], from_json<T>(member, quoting));
        }
        return values;
    }
};

template <class... Alternatives>
struct JsonCodec<std::variant<Alternatives...>> {
    static Json write(const std::variant<Alternatives...>& value) {
        return std::visit([](const auto& alternative) { return Json(alternative); }, value);
    }
};

template <Record T>
struct JsonCodec<T> {
    static Json write(const T& record) {
        static const auto writer = describe([]<auto pointer>(detail::JsonField& field) {
            field.write = [](const void* erased) { return Json(static_cast<const T*>(erased)->*pointer); };
        });
        return writer.write(&record);
    }

    static JsonResult<T> read(const Json& json, Quoting quoting) {
        static const auto reader = describe([]<auto pointer>(detail::JsonField& field) {
            field.read = [](const Json& value, Quoting field_quoting, void* erased) -> JsonResult<void> {
                TRY_ASSIGN(static_cast<T*>(erased)->*pointer, from_json<TypeOf<pointer>>(value, field_quoting));
                return {};
            };
        });
        T record{};
        TRY(reader.read(json, quoting, &record));
        return record;
    }

private:
    template <auto pointer>
    using TypeOf = std::remove_cvref_t<decltype(std::declval<T>().*pointer)>;

    /// Reading and writing are bound apart, so that a record needs only the direction it is used in.
    static detail::JsonRecord describe(auto bind) {
        constexpr JsonRules rules = detail::json_rules_of<T>();
        static_assert(detail::names_only_fields<T>(rules.defaulted) && detail::names_only_fields<T>(rules.omit_empty) &&
                          detail::names_only_fields<T>(rules.secret),
                      "json_rules names a field that the record does not describe");
        std::vector<detail::JsonField> fields;
        for_each_field<T>([&]<class Field>(Field) {
            fields.push_back({Field::name, is_instance_of<TypeOf<Field::pointer>, std::optional>});
            bind.template operator()<Field::pointer>(fields.back());
        });
        return {type_name<T>(), rules, std::move(fields)};
    }
};

} // namespace tarnvel
