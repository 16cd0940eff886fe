#pragma once

#include "base/error.h"

#include <memory>
#include <variant>

namespace tarnvel::flow {

/// A YAML value whose plain scalars are typed by the core schema of YAML 1.2: `09:00`, `no` and `2024-12-25` are
/// texts, `1` is an integer. An alias shares the value of its anchor.
struct Yaml {
    /// Of any size. In decimal when it fits 64 bits, else as it was written.
    struct Integer {
        std::string digits;
    };
    using Ref = std::shared_ptr<const Yaml>;
    using Sequence = std::vector<Ref>;
    /// In the document's order. No scalar key comes twice.
    using Mapping = std::vector<std::pair<Ref, Ref>>;

    /// Exactly one document, without tags. Its size, its depth and what its aliases expand to are capped, so walking
    /// the tree is safe whatever the text was.
    static Result<Ref> parse(std::string_view text);

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    bool is_null() const { return as<std::monostate>() != nullptr; }

    /// For error texts: "integer `1`", "sequence".
    std::string description() const;

    std::variant<std::monostate, bool, Integer, double, std::string, Sequence, Mapping> value;
};

} // namespace tarnvel::flow
