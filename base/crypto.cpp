/*
 * Wraps the kernel's random source and OpenSSL's hashes and Ed25519 signatures, and converts bytes
 * to hex and base64url. OpenSSL's contexts and keys are held in `CHandle`s, so each return and
 * exception frees them. Random and hasher setup failures throw, while the Ed25519 functions return
 * theirs as a `Result`.
 */
#include "base/crypto.h"

#include "base/c_handle.h"
#include "base/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

namespace tarnvel {
namespace {

using DigestContext = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using Key = CHandle<EVP_PKEY, EVP_PKEY_free>;

const unsigned char* raw(std::string_view bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

unsigned char* raw_output(std::string& bytes) {
    return reinterpret_cast<unsigned char*>(bytes.data());
}

const EVP_MD* digest_of(HashAlgorithm algorithm) {
    // Each enumerator needs a case here: running past the switch is undefined behaviour.
    switch (algorithm) {
    case HashAlgorithm::Md5:
        return EVP_md5();
    case HashAlgorithm::Sha1:
        return EVP_sha1();
    case HashAlgorithm::Sha256:
        return EVP_sha256();
    case HashAlgorithm::Sha512:
        return EVP_sha512();
    case HashAlgorithm::Sha512_256:
        return EVP_sha512_256();
    }
    std::unreachable();
}

Result<Key> ed25519_key(std::string_view seed) {
    // OpenSSL checks the length itself and returns null for a seed that is not 32 bytes long.
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw(seed), seed.size()));
    if (!key) {
        return fail("an Ed25519 private key has 32 bytes");
    }
    return key;
}

} // namespace

std::string random_bytes(size_t count) {
    std::string bytes(count, '\0');
    // `getrandom` may deliver fewer bytes than asked for, or be interrupted by a signal before it
    // delivers any. The loop continues after what is already filled, and other errors throw.
    for (size_t filled = 0; filled < count;) {
        if (const ssize_t size = ::getrandom(bytes.data() + filled, count - filled, 0); size >= 0) {
            filled += size;
        } else if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
    }
    return bytes;
}

std::string to_hex(std::string_view bytes) {
    // The bytes are formatted as unsigned: a plain `char` of 0xff could be negative and would not
    // print as `ff`.
    return fmt::format("{:02x}", fmt::join(std::span(raw(bytes), bytes.size()), ""));
}

std::optional<std::string> from_hex(std::string_view text) {
    std::string bytes;
    for (; !text.empty(); text.remove_prefix(2)) {
        const auto byte = parse_integer<uint8_t>(text.substr(0, 2), 16);
        // An odd length fails here, before `remove_prefix(2)` could run past the end: `abc` yields
        // 0xab, then `c` is one character short. Empty text gives an empty string, not a failure.
        if (!byte || text.size() < 2) {
            return std::nullopt;
        }
        bytes += static_cast<char>(*byte);
    }
    return bytes;
}

std::string to_base64url(std::string_view bytes) {
    // Four characters for every three bytes begun, and one for the NUL that `EVP_EncodeBlock`
    // writes but does not count. Four bytes need 2 * 4 + 1 = 9; the call returns 8, and dropping
    // `==` leaves 6.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    text.resize(EVP_EncodeBlock(raw_output(text), raw(bytes), static_cast<int>(bytes.size())));
    std::ranges::replace(text, '+', '-');
    std::ranges::replace(text, '/', '_');
    std::erase(text, '=');
    return text;
}

bool equals_in_constant_time(std::string_view a, std::string_view b) {
    // `CRYPTO_memcmp` reads the same number of bytes from both, so the lengths must match first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps OpenSSL's types out of the header. Copies of a `Hasher` share this state, so bytes fed to
// one count for the others too.
struct Hasher::State {
    DigestContext context{EVP_MD_CTX_new()};
};

Hasher::Hasher(HashAlgorithm algorithm) : state_(std::make_shared<State>()) {
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), digest_of(algorithm), nullptr) != 1) {
        throw std::runtime_error("OpenSSL does not offer this hash algorithm");
    }
}

void Hasher::update(std::string_view bytes) {
    EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size());
}

std::string Hasher::finish_hex() {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned size = 0;
    EVP_DigestFinal_ex(state_->context.get(), raw_output(digest), &size);
    return to_hex(digest.substr(0, size));
}

std::string hash_hex(HashAlgorithm algorithm, std::string_view bytes) {
    Hasher hasher(algorithm);
    hasher.update(bytes);
    return hasher.finish_hex();
}

Result<std::string> ed25519_public_key(std::string_view seed) {
    TRY_ASSIGN(const Key key, ed25519_key(seed));
    std::string public_key(32, '\0');
    size_t size = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), raw_output(public_key), &size) != 1) {
        return fail("deriving the Ed25519 public key failed");
    }
    return public_key;
}

Result<std::string> ed25519_sign(std::string_view seed, std::string_view message) {
    TRY_ASSIGN(const Key key, ed25519_key(seed));
    const DigestContext context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    size_t size = signature.size();
    // Ed25519 does its own hashing, so no digest is named, and the message must be passed whole in
    // one call rather than in pieces.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), raw_output(signature), &size, raw(message), message.size()) != 1) {
        return fail("Ed25519 signing failed");
    }
    return signature;
}

} // namespace tarnvel
