#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnvel::sip {

/// How long a key that we send is held down.
inline constexpr std::chrono::milliseconds dtmf_key_length{160};

/// A touch-tone key: "0" to "9", "*", "#" or "A" to "D".
class DtmfDigit {
public:
    /// From its event code (RFC 4733 section 3.2).
    static constexpr std::optional<DtmfDigit> from_code(size_t code) {
        return code < keys.size() ? std::optional(DtmfDigit(static_cast<uint8_t>(code))) : std::nullopt;
    }
    /// Letters in either case.
    static constexpr std::optional<DtmfDigit> from_key(char key) {
        return from_code(keys.find(key >= 'a' && key <= 'd' ? static_cast<char>(key - 'a' + 'A') : key));
    }

    constexpr uint8_t code() const { return code_; }
    constexpr char key() const { return keys[code_]; }

    bool operator==(const DtmfDigit&) const = default;

private:
    static constexpr std::string_view keys = "0123456789*#ABCD";

    constexpr explicit DtmfDigit(uint8_t code) : code_(code) {}

    uint8_t code_;
};

} // namespace tarnvel::sip
