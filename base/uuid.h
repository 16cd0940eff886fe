#pragma once

#include "base/error.h"

#include <array>
#include <compare>
#include <cstdint>

namespace tarnvel {

/// A 128-bit identifier, nil by default. Formats as 36 lower-case characters with hyphens.
class Uuid {
public:
    /// Version 4.
    static Uuid random();
    /// Takes the hyphenated, plain, braced and "urn:uuid:" forms, in either case.
    static Result<Uuid> parse(std::string_view text);

    std::string to_string() const;
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

} // namespace tarnvel

template <>
struct fmt::formatter<tarnvel::Uuid> : fmt::formatter<std::string_view> {
    auto format(const tarnvel::Uuid& id, auto& out) const {
        return formatter<std::string_view>::format(id.to_string(), out);
    }
};
