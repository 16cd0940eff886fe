#pragma once

#include "base/error.h"

#include <concepts>
#include <cstring>
#include <memory>
#include <optional>

/// Random numbers, hashes, signatures and their text forms. Raw bytes travel in `std::string`.
namespace tarnvel {

/// From the operating system's secure generator.
std::string random_bytes(size_t count);

template <std::unsigned_integral T>
T random_integer() {
    T value;
    std::memcpy(&value, random_bytes(sizeof value).data(), sizeof value);
    return value;
}

/// Lower case.
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view text);
/// The URL-safe alphabet, without padding.
std::string to_base64url(std::string_view bytes);

/// Takes the same time wherever the first difference lies. Only the lengths are compared openly.
bool equals_in_constant_time(std::string_view a, std::string_view b);

enum class HashAlgorithm { Md5, Sha1, Sha256, Sha512, Sha512_256 };

/// Hashes what arrives in pieces.
class Hasher {
public:
    explicit Hasher(HashAlgorithm algorithm);

    void update(std::string_view bytes);
    /// Ends the hasher's use.
    std::string finish_hex();

private:
    struct State;
    std::shared_ptr<State> state_;
};

std::string hash_hex(HashAlgorithm algorithm, std::string_view bytes);

/// Both take the 32-byte private seed.
Result<std::string> ed25519_public_key(std::string_view seed);
Result<std::string> ed25519_sign(std::string_view seed, std::string_view message);

} // namespace tarnvel
