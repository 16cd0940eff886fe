/*
 * Turns a parsed YAML tree into a Flow through one set of `read` overloads, picked by the type of
 * the field to fill. `slots_of` reduces a record to a list of named slots, which `fill_by_name`
 * fills from a mapping and `fill_by_position` from a sequence, calling `read` again for the
 * values. The slots come from the described fields, so their declared order is also the order of
 * the sequence form. The first failure ends the reading.
 */
#include "flow/reader.h"

#include "flow/yaml.h"

#include <algorithm>

namespace tarnvel::flow {
namespace {

std::unexpected<Error> wrong_type(const Yaml& found, std::string_view expected) {
    return fail("invalid type: {}, expected {}", found.description(), expected);
}

// Null means that the key is missing. A key whose value is a YAML null still counts as found.
const Yaml* find_value(const Yaml::Mapping& mapping, std::string_view name) {
    for (const auto& [key, value] : mapping) {
        if (const auto* text = key->as<std::string>(); text && *text == name) {
            return value.get();
        }
    }
    return nullptr;
}

// The records nest, so these are declared before any is defined.
template <Record T>
Result<> read(const Yaml& yaml, T& record);
Result<> read(const Yaml& yaml, Prompt& prompt);
Result<> read(const Yaml& yaml, Node& node);
Result<> read(const Yaml& yaml, Json& json);

Result<> read(const Yaml& yaml, std::string& text) {
    if (!yaml.as<std::string>()) {
        return wrong_type(yaml, "a string");
    }
    text = *yaml.as<std::string>();
    return {};
}

Result<> read(const Yaml& yaml, bool& flag) {
    if (!yaml.as<bool>()) {
        return wrong_type(yaml, "a boolean");
    }
    flag = *yaml.as<bool>();
    return {};
}

// A bool is integral too, but the plain overload above wins for it.
template <std::integral T>
Result<> read(const Yaml& yaml, T& number) {
    constexpr std::string_view expected = std::is_signed_v<T> ? "i64" : "u64";
    const auto* integer = yaml.as<Yaml::Integer>();
    if (!integer) {
        return wrong_type(yaml, expected);
    }
    // The digits stay text until the field's type is known, so the range is that of the field:
    // 9223372036854775808 fits a u64 but not an i64.
    const auto value = parse_integer<T>(integer->digits);
    if (!value) {
        return fail("invalid value: {}, expected {}", yaml.description(), expected);
    }
    number = *value;
    return {};
}

Result<> read(const Yaml& yaml, Tone& tone) {
    if (!yaml.as<std::string>()) {
        return wrong_type(yaml, "variant identifier");
    }
    TRY_ASSIGN(tone, from_json<Tone>(*yaml.as<std::string>()));
    return {};
}

template <class T>
Result<> read(const Yaml& yaml, std::vector<T>& values) {
    if (!yaml.as<Yaml::Sequence>()) {
        return wrong_type(yaml, "a sequence");
    }
    for (const Yaml::Ref& element : *yaml.as<Yaml::Sequence>()) {
        TRY(read(*element, values.emplace_back()));
    }
    return {};
}

template <class T>
Result<> read(const Yaml& yaml, std::map<std::string, T>& values) {
    // Only the map of nodes takes null for empty. A menu's `options` left blank is a type error.
    if (std::same_as<T, Node> && yaml.is_null()) {
        return {};
    }
    if (!yaml.as<Yaml::Mapping>()) {
        return wrong_type(yaml, "a map");
    }
    for (const auto& [key, value] : *yaml.as<Yaml::Mapping>()) {
        std::string name;
        // Keys must be strings, so a menu key that the parser took for an integer is refused.
        TRY(read(*key, name));
        TRY(read(*value, values[name]));
    }
    return {};
}

template <class T>
Result<> read(const Yaml& yaml, std::optional<T>& value) {
    // Null leaves the value as it was, which in a fresh record is absent, so a blank `exits` is
    // the same as none. Anything else is read into a value made first, since `read` needs an
    // object to fill.
    return yaml.is_null() ? Result<>() : read(yaml, value.emplace(T()));
}

// Unsigned comes first and signed then takes the negatives, so whatever fits 64 bits stays exact.
// Beyond that a double has to do, and digits are lost: 18446744073709551617 becomes
// 18446744073709551616.
Json integer_json(const std::string& digits) {
    if (const auto value = parse_integer<uint64_t>(digits)) {
        return *value;
    }
    if (const auto value = parse_integer<int64_t>(digits)) {
        return *value;
    }
    return std::strtod(digits.c_str(), nullptr);
}

Result<> read(const Yaml& yaml, Json& json) {
    if (const auto* mapping = yaml.as<Yaml::Mapping>()) {
        json = Json::object();
        for (const auto& [key, value] : *mapping) {
            // Appending keeps the order of the document. The value starts as null, and a YAML null
            // matches no branch of this function, so it stays that way.
            Json::Member& member = json.as_object()->emplace_back("", nullptr);
            TRY(read(*key, member.first));
            TRY(read(*value, member.second));
        }
    } else if (yaml.as<Yaml::Sequence>()) {
        json = Json::array();
        // Goes to the overload for vectors, which comes back here for the elements.
        return read(yaml, *json.as_array());
    } else if (const auto* integer = yaml.as<Yaml::Integer>()) {
        json = integer_json(integer->digits);
    } else if (const auto* number = yaml.as<double>()) {
        json = *number;
    } else if (const auto* flag = yaml.as<bool>()) {
        json = *flag;
    } else if (const auto* text = yaml.as<std::string>()) {
        json = *text;
    }
    return {};
}

/// One field of the record that is being read.
struct Slot {
    std::string_view name;
    bool required;
    std::function<Result<>(const Yaml&)> fill;
};

// The slots refer to the members of `record`, so they may be used only while it lives and stays in
// place.
template <Record T>
std::vector<Slot> slots_of(T& record) {
    std::vector<Slot> slots;
    for_each_field<T>([&](auto field) {
        auto& member = record.*field.pointer;
        // `timeout_secs` is required in a ring but not in a menu, because only the menu's rules
        // list it as defaulted.
        const bool may_be_absent = is_instance_of<std::remove_cvref_t<decltype(member)>, std::optional> ||
                                   detail::lists(detail::json_rules_of<T>().defaulted, field.name);
        slots.push_back({field.name, !may_be_absent, [&member](const Yaml& yaml) { return read(yaml, member); }});
    });
    return slots;
}

// Keys that match no slot are passed over, which is also what lets a node's `kind` through.
Result<> fill_by_name(const std::vector<Slot>& slots, const Yaml::Mapping& mapping) {
    for (const auto& [key, value] : mapping) {
        if (const auto* name = key->as<std::string>()) {
            if (const auto slot = std::ranges::find(slots, *name, &Slot::name); slot != slots.end()) {
                TRY(slot->fill(*value));
            }
        }
    }
    // Comes after the values, so a bad value is reported ahead of a missing field.
    for (const Slot& slot : slots) {
        if (slot.required && !find_value(mapping, slot.name)) {
            return fail("missing field `{}`", slot.name);
        }
    }
    return {};
}

// A TimeRange declares `close` before `open`, so nine to five is written by position as 17:00,
// 09:00.
Result<> fill_by_position(const std::vector<Slot>& slots, std::span<const Yaml::Ref> values, std::string_view what) {
    const size_t given = std::min(values.size(), slots.size());
    for (size_t i = 0; i < given; ++i) {
        TRY(slots[i].fill(*values[i]));
    }
    // A short sequence will do if the slots left over are not required. An HoursException can stop
    // after `date`, as `ranges` is defaulted, but not after `closed`.
    if (values.size() > slots.size() || std::ranges::any_of(std::span(slots).subspan(given), &Slot::required)) {
        return fail("invalid length {}, expected {} with {} elements", values.size(), what, slots.size());
    }
    return {};
}

template <Record T>
Result<> read(const Yaml& yaml, T& record) {
    if (const auto* mapping = yaml.as<Yaml::Mapping>()) {
        return fill_by_name(slots_of(record), *mapping);
    }
    const std::string what = fmt::format("struct {}", type_name<T>());
    if (const auto* values = yaml.as<Yaml::Sequence>()) {
        return fill_by_position(slots_of(record), *values, what);
    }
    return wrong_type(yaml, what);
}

Result<> read(const Yaml& yaml, Prompt& prompt) {
    if (const auto* text = yaml.as<std::string>()) {
        prompt = *text;
    } else if (!yaml.as<Yaml::Mapping>() || !read(yaml, prompt.emplace<AudioPrompt>())) {
        // A sequence is refused here although other records accept one. Whatever went wrong inside
        // the audio form is replaced by this one message.
        return fail("data did not match any variant of untagged enum Prompt");
    }
    return {};
}

/// A node of the kind that the value names, with its defaults.
Result<Node> read_kind(const Yaml* kind) {
    if (!kind) {
        return fail("missing field `kind`");
    }
    const auto* name = kind->as<std::string>();
    if (!name) {
        return wrong_type(*kind, "variant identifier");
    }
    std::optional<Node> named;
    std::vector<std::string> names;
    // `mp_for_each` hands over a value of each alternative, so the accepted names follow the
    // variant and need no list of their own.
    boost::mp11::mp_for_each<Node>([&](const Node& node) {
        if (names.emplace_back(kind_name(node)) == *name) {
            named = node;
        }
    });
    if (!named) {
        return fail("unknown variant `{}`, expected one of `{}`", *name, fmt::join(names, "`, `"));
    }
    return *named;
}

Result<> read(const Yaml& yaml, Node& node) {
    if (const auto* mapping = yaml.as<Yaml::Mapping>()) {
        // The assignment has to come first, because it settles which alternative the slots will
        // refer to.
        TRY_ASSIGN(node, read_kind(find_value(*mapping, "kind")));
        return std::visit([&](auto& kind) { return fill_by_name(slots_of(kind), *mapping); }, node);
    }
    const auto* values = yaml.as<Yaml::Sequence>();
    if (!values) {
        return wrong_type(yaml, "internally tagged enum Node");
    }
    TRY_ASSIGN(node, read_kind(values->empty() ? nullptr : values->front().get()));
    return std::visit(
        [&]<class Kind>(Kind& kind) {
            // The first element is the kind, so the fields start at the second: [ring, null, 20]
            // is a ring without exits and with a `timeout_secs` of 20. The lengths in the error
            // leave the kind out.
            return fill_by_position(slots_of(kind), std::span(*values).subspan(1),
                                    fmt::format("struct variant Node::{}", type_name<Kind>()));
        },
        node);
}

} // namespace

Result<Flow> parse_flow_yaml(std::string_view text) {
    TRY_ASSIGN(const Yaml::Ref document, Yaml::parse(text));
    const Yaml::Mapping empty;
    // An empty document is read as an empty mapping, so it fails for its missing `entry` and not
    // for its type.
    const auto* mapping = document->is_null() ? &empty : document->as<Yaml::Mapping>();
    if (!mapping) {
        return wrong_type(*document, "struct Flow");
    }
    for (const auto& [key, value] : *mapping) {
        // `fill_by_name` would pass over such keys, so at the top level they are refused
        // beforehand. In nested records they are ignored.
        if (!key->as<std::string>()) {
            return wrong_type(*key, "field identifier");
        }
    }
    Flow flow;
    TRY(fill_by_name(slots_of(flow), *mapping));
    // Only the shape has been checked by now: an exit may still name no node, and the times of an
    // hours node are still unparsed text.
    return flow;
}

} // namespace tarnvel::flow
