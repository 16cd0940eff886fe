#pragma once

#include "base/text.h"

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <fmt/format.h>

#include <ranges>
#include <system_error>
#include <utility>
#include <variant>

/// A record's fields and an enumeration's values are declared once, with Boost.Describe; their texts come from that.
///
///     BOOST_DEFINE_ENUM_CLASS(CallEndReason, HangupLocal, HangupRemote)
///
/// `HangupRemote` is stored, sent and formatted as "hangup_remote", and shown by `diagnostic` as "HangupRemote".
namespace tarnvel {

template <class E>
concept DescribedEnum = boost::describe::has_describe_enumerators<E>::value;

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

template <class T, template <class...> class Template>
inline constexpr bool is_instance_of = false;
template <template <class...> class Template, class... Args>
inline constexpr bool is_instance_of<Template<Args...>, Template> = true;

/// The fields of a record, those of its bases first.
template <Record T>
using Fields = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

/// Calls `visit(field)` for each field in order; a field has a `name` and a member `pointer`.
template <Record T, class Visitor>
constexpr void for_each_field(Visitor&& visit) {
    boost::mp11::mp_for_each<Fields<T>>(visit);
}

/// The type's name, without its namespaces and template arguments.
template <class T>
constexpr std::string_view type_name() {
    std::string_view name = __PRETTY_FUNCTION__;
    name.remove_prefix(name.find("T = ") + 4);
    name = name.substr(0, name.find_first_of("<;]"));
    return name.substr(name.rfind(':') + 1);
}

/// Every value with its lower-case text, in declared order.
template <DescribedEnum E>
const std::vector<std::pair<E, std::string>>& enum_texts() {
    static const auto texts = [] {
        std::vector<std::pair<E, std::string>> all;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
            [&](auto enumerator) { all.emplace_back(enumerator.value, to_snake_case(enumerator.name)); });
        return all;
    }();
    return texts;
}

template <DescribedEnum E>
std::string_view to_text(E value) {
    for (const auto& [candidate, text] : enum_texts<E>()) {
        if (candidate == value) {
            return text;
        }
    }
    return {};
}

template <DescribedEnum E>
std::optional<E> from_text(std::string_view text) {
    for (const auto& [value, candidate] : enum_texts<E>()) {
        if (candidate == text) {
            return value;
        }
    }
    return std::nullopt;
}

/// An operating-system error with its code, its kind and its message:
/// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
std::string diagnostic(const std::error_code& code);

/// A value as the logs show it for diagnosis: `Some("text")`, `[1, 2]`, `SessionTimer { interval_secs: 90 }`.
/// A type with a `diagnostic()` member speaks for itself.
template <class T>
std::string diagnostic(const T& value) {
    if constexpr (requires { value.diagnostic(); }) {
        return value.diagnostic();
    } else if constexpr (std::convertible_to<T, std::string_view>) {
        return '"' + escape_controls(replace_all(replace_all(value, "\\", "\\\\"), "\"", "\\\"")) + '"';
    } else if constexpr (DescribedEnum<T>) {
        return boost::describe::enum_to_string(value, "?");
    } else if constexpr (is_instance_of<T, std::optional>) {
        return value ? "Some(" + diagnostic(*value) + ")" : "None";
    } else if constexpr (is_instance_of<T, std::variant>) {
        return std::visit([](const auto& alternative) { return diagnostic(alternative); }, value);
    } else if constexpr (Record<T>) {
        std::vector<std::string> fields;
        for_each_field<T>(
            [&](auto field) { fields.push_back(field.name + (": " + diagnostic(value.*field.pointer))); });
        return fields.empty() ? std::string(type_name<T>())
                              : fmt::format("{} {{ {} }}", type_name<T>(), fmt::join(fields, ", "));
    } else if constexpr (std::ranges::range<T>) {
        std::vector<std::string> elements;
        if constexpr (std::ranges::sized_range<T>) {
            elements.reserve(std::ranges::size(value));
        }
        for (const auto& element : value) {
            elements.push_back(diagnostic(element));
        }
        return fmt::format("[{}]", fmt::join(elements, ", "));
    } else {
        return fmt::format("{}", value);
    }
}

/// One visitor from several lambdas, for `std::visit`.
template <class... Lambdas>
struct Overloaded : Lambdas... {
    using Lambdas::operator()...;
};

} // namespace tarnvel

template <tarnvel::DescribedEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    auto format(E value, auto& out) const { return formatter<std::string_view>::format(tarnvel::to_text(value), out); }
};
