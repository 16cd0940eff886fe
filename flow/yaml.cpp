/*
 * Turns YAML text into a tree of shared, constant values. Yaml::parse checks the raw text, then
 * hands libyaml's events one by one to a TreeBuilder. The builder keeps a stack of unfinished
 * values; each one that ends is frozen and given to the value below it, or becomes the root.
 * Aliases reuse the finished value of their anchor, while weight and depth are counted as if it
 * were written out again, so the caps hold for whoever walks the tree.
 */
#include "flow/yaml.h"

#include "base/describe.h"
#include "base/scope_exit.h"
#include "flow/quoting.h"

#include <yaml.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace tarnvel::flow {
namespace {

constexpr size_t max_document_bytes = 1 << 20;
constexpr size_t max_depth = 128;
/// A node's id is repeated in each of its problems, so a long one would multiply.
constexpr size_t max_key_bytes = 1024;
/// What all aliases together may stand for. A value weighs the bytes of its text, and `value_weight` more.
constexpr size_t max_alias_weight = 1 << 20;
// Gives even an empty value a cost. Without it, aliases of an empty sequence would be free; with
// it, 131072 of them use up the cap.
constexpr size_t value_weight = 8;
/// libyaml compares each of these with all before it, and reports none until it has read the last.
constexpr size_t max_tag_directives = 100;

bool is_any_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, text) != words.end();
}

// The empty text is no number, so a bare "0x" stays a text.
bool is_number_in(std::string_view text, std::string_view alphabet) {
    return !text.empty() && text.find_first_not_of(alphabet) == text.npos;
}

// Takes off one sign at most: "+-1" becomes "-1", which then fails the digit test.
std::string_view without_sign(std::string_view text) {
    return text.substr(text.starts_with('-') || text.starts_with('+') ? 1 : 0);
}

// Nothing means that the text is no integer. "0x1F" gives 31, "0o17" gives 15 and "-007" gives -7,
// but "-0x1F" is a text, since only decimals may have a sign.
std::optional<Yaml::Integer> resolve_integer(std::string_view text) {
    std::optional<uint64_t> magnitude;
    if (text.starts_with("0x") && is_number_in(text.substr(2), "0123456789abcdefABCDEF")) {
        magnitude = parse_integer<uint64_t>(text.substr(2), 16);
    } else if (text.starts_with("0o") && is_number_in(text.substr(2), "01234567")) {
        magnitude = parse_integer<uint64_t>(text.substr(2), 8);
    } else if (is_number_in(without_sign(text), "0123456789")) {
        magnitude = parse_integer<uint64_t>(without_sign(text));
    } else {
        return std::nullopt;
    }
    // The digits were checked above, so what failed to parse is too large for 64 bits, such as
    // 99999999999999999999.
    if (!magnitude) {
        return Yaml::Integer{std::string(text)};
    }
    // Writes one form for equal numbers, so that "+5" and "5" or "-0" and "0" are found to be
    // duplicate keys.
    return Yaml::Integer{fmt::format("{}{}", text.starts_with('-') && *magnitude != 0 ? "-" : "", *magnitude)};
}

std::optional<double> resolve_float(std::string_view text) {
    if (is_any_of(text, {".nan", ".NaN", ".NAN"})) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const std::string_view number = without_sign(text);
    double magnitude = std::numeric_limits<double>::infinity();
    if (!is_any_of(number, {".inf", ".Inf", ".INF"})) {
        // from_chars would also take "inf", "nan" and a second sign.
        if (!is_number_in(number.substr(0, 1), "0123456789.")) {
            return std::nullopt;
        }
        const auto [end, error] = std::from_chars(number.begin(), number.end(), magnitude);
        // The whole text must be used: "09:00" stops at the colon and stays a text. So does
        // "1e999", which is out of range.
        if (error != std::errc{} || end != number.end()) {
            return std::nullopt;
        }
    }
    return text.starts_with('-') ? -magnitude : magnitude;
}

/// YAML 1.2, section 10.3.2.
Yaml resolve_plain(std::string_view text) {
    if (is_any_of(text, {"", "~", "null", "Null", "NULL"})) {
        return {};
    }
    if (is_any_of(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
        return {equals_ignoring_case(text, "true")};
    }
    // Must come before the floats, which would take "1" as well.
    if (auto integer = resolve_integer(text)) {
        return {std::move(*integer)};
    }
    if (const auto number = resolve_float(text)) {
        return {*number};
    }
    return {std::string(text)};
}

const char* as_chars(const yaml_char_t* text) {
    return reinterpret_cast<const char*>(text);
}

/// Makes the tree of one document from libyaml's events.
class TreeBuilder {
public:
    Result<> accept(const yaml_event_t& event) {
        switch (event.type) {
        case YAML_DOCUMENT_START_EVENT:
            // A root means that a document has already been read.
            return root_ ? Result<>(fail("more than one document")) : Result<>();
        case YAML_SCALAR_EVENT:
            return add_scalar(event);
        case YAML_ALIAS_EVENT:
            return add_alias(as_chars(event.data.alias.anchor));
        case YAML_SEQUENCE_START_EVENT:
            return open({Yaml::Sequence()}, event.data.sequence_start.anchor, event.data.sequence_start.tag);
        case YAML_MAPPING_START_EVENT:
            return open({Yaml::Mapping()}, event.data.mapping_start.anchor, event.data.mapping_start.tag);
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            return close();
        default:
            return {};
        }
    }

    const Yaml::Ref& root() const { return root_; }

private:
    /// A finished value, measured with its aliases expanded.
    struct Measured {
        Yaml::Ref value;
        size_t weight;
        size_t depth;
    };

    /// A value whose end has not come yet.
    struct Unfinished {
        Yaml value;
        std::string anchor;
        // The value itself; its text and its children are added later.
        size_t weight = value_weight;
        size_t depth = 1;
        /// Of a mapping: the key that waits for its value, and the descriptions of those so far.
        Yaml::Ref key;
        std::set<std::string> keys;
    };

    // A scalar is opened and closed at once, so that tags, anchors and depth are handled as for
    // collections.
    Result<> add_scalar(const yaml_event_t& event) {
        const auto& scalar = event.data.scalar;
        const std::string_view text(as_chars(scalar.value), scalar.length);
        // Only plain scalars get a type: a quoted "1" stays a text.
        TRY(open(scalar.style == YAML_PLAIN_SCALAR_STYLE ? resolve_plain(text) : Yaml{std::string(text)}, scalar.anchor,
                 scalar.tag));
        // Must happen before close, which copies the weight into the finished value.
        open_.back().weight += text.size();
        return close();
    }

    Result<> add_alias(const std::string& name) {
        // An anchor is recorded when its value ends, so an alias within that value cannot refer to
        // it, and the tree has no cycles.
        const auto anchor = anchors_.find(name);
        if (anchor == anchors_.end()) {
            return fail("unknown anchor {}", in_quotes(name));
        }
        // A running total for the document. Ten aliases of a value that weighs 100 add 1000, and a
        // sequence of them weighs 1008 when it is itself aliased.
        alias_weight_ += anchor->second.weight;
        if (alias_weight_ > max_alias_weight) {
            return fail("aliases expand to too much");
        }
        TRY(check_room_for(anchor->second.depth));
        return add(anchor->second);
    }

    Result<> check_room_for(size_t depth) const {
        // An alias brings its whole depth along: with 100 values open, one of depth 28 still fits
        // and one of depth 29 does not.
        if (open_.size() + depth > max_depth) {
            return fail("nested more than {} deep", max_depth);
        }
        return {};
    }

    Result<> open(Yaml value, const yaml_char_t* anchor, const yaml_char_t* tag) {
        if (tag) {
            return fail("tags are not supported");
        }
        TRY(check_room_for(1));
        open_.push_back({std::move(value), anchor ? as_chars(anchor) : ""});
        return {};
    }

    Result<> close() {
        // Taken off the stack first, because add treats the top as the parent.
        Unfinished last = std::move(open_.back());
        open_.pop_back();
        const Measured finished{std::make_shared<const Yaml>(std::move(last.value)), last.weight, last.depth};
        if (!last.anchor.empty()) {
            // A later anchor of the same name replaces the earlier one; aliases already read keep
            // their value.
            anchors_.insert_or_assign(last.anchor, finished);
        }
        return add(finished);
    }

    Result<> add(const Measured& child) {
        if (open_.empty()) {
            root_ = child.value;
            return {};
        }
        Unfinished& parent = open_.back();
        // The sequence [ab, c] weighs 8 + 10 + 9 = 27 and has depth 2.
        parent.weight += child.weight;
        parent.depth = std::max(parent.depth, child.depth + 1);
        if (auto* elements = std::get_if<Yaml::Sequence>(&parent.value.value)) {
            elements->push_back(child.value);
        } else if (parent.key) {
            std::get<Yaml::Mapping>(parent.value.value).emplace_back(std::exchange(parent.key, nullptr), child.value);
        } else {
            return set_key(parent, child);
        }
        return {};
    }

    static Result<> set_key(Unfinished& mapping, const Measured& key) {
        if (key.weight > value_weight + max_key_bytes) {
            return fail("a key is longer than {} bytes", max_key_bytes);
        }
        // Every sequence is described by the same word, and so is every map, so comparing them
        // would call different keys duplicates.
        const bool is_scalar = !key.value->as<Yaml::Sequence>() && !key.value->as<Yaml::Mapping>();
        // The description includes the type: 1 and 0x1 collide, 1 and "1" do not.
        if (is_scalar && !mapping.keys.insert(key.value->description()).second) {
            return fail("duplicate key: {}", key.value->description());
        }
        mapping.key = key.value;
        return {};
    }

    std::vector<Unfinished> open_;
    std::map<std::string, Measured> anchors_;
    size_t alias_weight_ = 0;
    Yaml::Ref root_;
};

std::unexpected<Error> fail_at(std::string_view problem, const yaml_mark_t& mark) {
    // libyaml counts lines and columns from zero.
    return fail("{} at line {} column {}", problem, mark.line + 1, mark.column + 1);
}

std::unexpected<Error> syntax_error(const yaml_parser_t& parser) {
    // libyaml sets no problem text when memory runs out.
    const char* problem = parser.problem ? parser.problem : "out of memory";
    // The reader fails on raw bytes, before there are lines and columns, and gives an offset
    // instead.
    if (parser.error == YAML_READER_ERROR) {
        return fail("{} at byte {}", problem, parser.problem_offset);
    }
    return fail_at(problem, parser.problem_mark);
}

Result<> check_text(std::string_view text) {
    if (text.size() > max_document_bytes) {
        return fail("the document is larger than {} bytes", max_document_bytes);
    }
    if (!is_valid_utf8(text)) {
        return fail("the document is not valid UTF-8");
    }
    size_t directives = 0;
    // Counts the characters wherever they stand, in comments and texts too. The 101st is refused.
    for (size_t at = text.find("%TAG"); at != text.npos; at = text.find("%TAG", at + 1)) {
        if (++directives > max_tag_directives) {
            return fail("tags are not supported");
        }
    }
    return {};
}

} // namespace

Result<Yaml::Ref> Yaml::parse(std::string_view text) {
    TRY(check_text(text));
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        return syntax_error(parser);
    }
    // Declared only after the parser was initialized, and before the loop, so that each return
    // below releases it.
    const ScopeExit release_parser([&] { yaml_parser_delete(&parser); });
    // An empty view may hold a null pointer, which libyaml asserts against.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const yaml_char_t*>(text.empty() ? "" : text.data()),
                                 text.size());

    TreeBuilder builder;
    for (bool ended = false; !ended;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            return syntax_error(parser);
        }
        // Runs at the end of each round, so the builder must copy what it keeps of an event.
        const ScopeExit release_event([&] { yaml_event_delete(&event); });
        if (const auto accepted = builder.accept(event); !accepted) {
            return fail_at(accepted.error().message(), event.start_mark);
        }
        ended = event.type == YAML_STREAM_END_EVENT;
    }
    // An empty text, or one with only comments, ends without a document.
    if (!builder.root()) {
        return fail("the text holds no document");
    }
    return builder.root();
}

// set_key also compares keys by this text, so scalars that differ must not be described alike.
std::string Yaml::description() const {
    return std::visit(Overloaded{
                          [](std::monostate) -> std::string { return "unit value"; },
                          [](bool flag) { return fmt::format("boolean `{}`", flag); },
                          [](const Integer& integer) { return fmt::format("integer `{}`", integer.digits); },
                          [](double number) {
                              const std::string text = fmt::format("{}", number);
                              // A whole number prints without a point: 1.0 gives "1" and gets ".0"
                              // back, while "1.5", "1e+20" and "nan" stay as they are.
                              return fmt::format("floating point `{}{}`", text,
                                                 is_number_in(text, "-0123456789") ? ".0" : "");
                          },
                          [](const std::string& text) { return "string " + in_quotes(text); },
                          [](const Sequence&) -> std::string { return "sequence"; },
                          [](const Mapping&) -> std::string { return "map"; },
                      },
                      value);
}

} // namespace tarnvel::flow
