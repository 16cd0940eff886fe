#pragma once

#include "base/describe.h"

#include <cstdint>

namespace tarnvel::sip {

/// Every audio packet carries 20 ms.
inline constexpr uint32_t packets_per_second = 50;

/// The audio codec of a call, as RTP knows it.
struct NegotiatedCodec {
    enum class Kind { Pcmu, Pcma, Opus };

    static constexpr NegotiatedCodec pcmu() { return {Kind::Pcmu, 0}; }
    static constexpr NegotiatedCodec pcma() { return {Kind::Pcma, 8}; }
    static constexpr NegotiatedCodec opus(uint8_t payload_type) { return {Kind::Opus, payload_type}; }

    /// The rate of RTP timestamps, which for Opus is not the rate it is coded at (RFC 7587 section 4.1).
    constexpr uint32_t clock_rate() const { return kind == Kind::Opus ? 48000 : 8000; }

    std::string diagnostic() const {
        if (kind == Kind::Opus) {
            return fmt::format("Opus {{ payload_type: {} }}", payload_type);
        }
        return kind == Kind::Pcmu ? "Pcmu" : "Pcma";
    }

    bool operator==(const NegotiatedCodec&) const = default;

    Kind kind;
    uint8_t payload_type;
};

/// One format of RFC 4733.
struct TelephoneEventFormat {
    bool operator==(const TelephoneEventFormat&) const = default;

    uint8_t payload_type;
    uint32_t clock_rate;
};

} // namespace tarnvel::sip
