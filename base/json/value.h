#pragma once

#include "base/describe.h"
#include "base/error.h"

#include <cstdint>
#include <utility>
#include <variant>

namespace tarnvel {

/// How a type becomes JSON and is read from it; base/json/codec.h has the cases.
template <class T>
struct JsonCodec;

struct JsonError {
    enum class Kind {
        /// The text is not JSON.
        Syntax,
        /// The value does not fit the type that was asked for.
        Shape,
    };

    /// "missing field `id` at line 1 column 2".
    std::string message() const;

    Kind kind;
    std::string reason;
    /// Zero when the value was not read from a text.
    uint32_t line = 0;
    uint32_t column = 0;
};

/// Any JSON value; null by default. An object keeps its members in their order, repeated keys included.
class Json {
public:
    using Array = std::vector<Json>;
    using Member = std::pair<std::string, Json>;
    using Object = std::vector<Member>;

    Json() = default;
    Json(std::nullptr_t) {}
    Json(std::same_as<bool> auto value) : value_(value) {}
    Json(std::floating_point auto value) : value_(static_cast<double>(value)) {}
    Json(std::string value) : value_(std::move(value)) {}
    Json(std::string_view value) : value_(std::string(value)) {}
    Json(const char* value) : value_(std::string(value)) {}
    Json(Array elements) : value_(std::move(elements)) {}
    Json(Object members) : value_(std::move(members)) {}

    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Json(T value) {
        if (std::cmp_less(value, 0)) {
            value_ = static_cast<int64_t>(value);
        } else {
            value_ = static_cast<uint64_t>(value);
        }
    }

    /// Records, enumerations, optionals, containers and whatever else has a codec.
    template <class T>
        requires(!std::same_as<T, Json> && !std::is_arithmetic_v<T> && requires { sizeof(JsonCodec<T>); })
    Json(const T& value) : Json(JsonCodec<T>::write(value)) {}

    /// `Json::object({{"deleted", true}, {"id", id}})`
    static Json object(Object members = {}) { return members; }
    static Json array(Array elements = {}) { return elements; }

    /// Exactly one value of RFC 8259 in valid UTF-8, nested at most 128 deep. No error quotes the text.
    static Result<Json, JsonError> parse(std::string_view text);

    /// Compact. Never fails: invalid UTF-8 is written as U+FFFD, and a number that is not finite as null. What
    /// steers a terminal (`steers_terminal`) is written escaped, like the control characters.
    std::string dump() const;
    /// One member or element to a line, indented by two blanks.
    std::string dump_pretty() const;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }
    std::optional<bool> as_bool() const;
    /// Any number.
    std::optional<double> as_double() const;
    std::optional<std::string_view> as_string() const;
    const Array* as_array() const { return std::get_if<Array>(&value_); }
    const Object* as_object() const { return std::get_if<Object>(&value_); }
    Array* as_array() { return std::get_if<Array>(&value_); }
    Object* as_object() { return std::get_if<Object>(&value_); }

    /// A number written without fraction or exponent that fits `T`.
    template <std::integral T>
    std::optional<T> as_integer() const {
        if (const auto* value = std::get_if<uint64_t>(&value_); value && std::in_range<T>(*value)) {
            return static_cast<T>(*value);
        }
        if (const auto* value = std::get_if<int64_t>(&value_); value && std::in_range<T>(*value)) {
            return static_cast<T>(*value);
        }
        return std::nullopt;
    }

    /// The last member of that name; nothing when there is none or this is no object.
    const Json* find(std::string_view key) const;
    /// The same, with null for nothing, so that look-ups chain.
    const Json& operator[](std::string_view key) const;
    /// Replaces or appends a member of this object.
    Json& set(std::string_view key, Json value);

    /// With the keys of every object in ascending order, and of a repeated key only the last.
    Json sorted() const;

    /// An error about this value, placed where it ended in the text it came from.
    JsonError error(std::string reason) const { return {JsonError::Kind::Shape, std::move(reason), line_, column_}; }

    bool operator==(const Json& other) const { return value_ == other.value_; }

private:
    friend class JsonParser;
    friend class JsonPrinter;

    /// `int64_t` holds negative integers only.
    std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> value_;
    uint32_t line_ = 0;
    uint32_t column_ = 0;
};

} // namespace tarnvel
