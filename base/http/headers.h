#pragma once

#include "base/text.h"

#include <initializer_list>

namespace tarnvel::http {

/// Header fields in their order. Names match in any case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields) : fields_(fields) {}

    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

    /// The first value of that name.
    std::optional<std::string_view> get(std::string_view name) const {
        for (const auto& [candidate, value] : fields_) {
            if (equals_ignoring_case(candidate, name)) {
                return value;
            }
        }
        return std::nullopt;
    }

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

} // namespace tarnvel::http
