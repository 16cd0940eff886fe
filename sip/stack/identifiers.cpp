/*
 * Makes all identifiers from one shared counter and random bits, differing in prefix and suffix.
 */
#include "sip/stack/identifiers.h"

#include "base/crypto.h"

#include <atomic>

namespace tarnvel::sip {
namespace {

std::string unique_hex() {
    static std::atomic<uint64_t> counter = 0;
    // The random part is padded to 16 digits, so the counter's digits end at a fixed place and
    // different counts cannot give the same text.
    return fmt::format("{:x}{:016x}", counter++, random_integer<uint64_t>());
}

} // namespace

std::string new_branch() {
    // RFC 3261 requires this prefix on a branch.
    return "z9hG4bK" + unique_hex();
}

std::string new_local_tag() {
    return "tv" + unique_hex();
}

std::string new_call_id() {
    return new_local_tag() + "@tarnvel.invalid";
}

std::string new_cnonce() {
    return unique_hex();
}

std::string new_line_token() {
    return unique_hex();
}

} // namespace tarnvel::sip
