/*
 * Makes, reads and writes UUIDs held as 16 raw bytes. Reading strips the accepted wrappings down
 * to bare hexadecimal digits and lets `from_hex` judge those; writing puts the hyphens back.
 */
#include "base/uuid.h"

#include "base/crypto.h"

namespace tarnvel {
namespace {

// Positions in the finished text of 36 characters, in rising order: `to_string` inserts from left
// to right, so each position already counts the hyphens before it.
constexpr std::array<size_t, 4> hyphens{8, 13, 18, 23};

} // namespace

Uuid Uuid::random() {
    Uuid id;
    std::ranges::copy(random_bytes(id.bytes_.size()), id.bytes_.begin());
    // Sets the version to 4, and the next line the variant bits to 10, which leaves 122 random
    // bits.
    id.bytes_[6] = (id.bytes_[6] & 0x0F) | 0x40;
    id.bytes_[8] = (id.bytes_[8] & 0x3F) | 0x80;
    return id;
}

Result<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() == 38 && text.starts_with('{') && text.ends_with('}')) {
        text = text.substr(1, 36);
    }
    std::string digits(text);
    // Hyphens are removed only when all four stand in place. Otherwise they stay and the digits
    // fail to decode; an extra one elsewhere leaves too few digits for 16 bytes.
    if (text.size() == 36 && std::ranges::all_of(hyphens, [&](size_t at) { return text[at] == '-'; })) {
        std::erase(digits, '-');
    }
    const auto bytes = from_hex(digits);
    Uuid id;
    if (!bytes || bytes->size() != id.bytes_.size()) {
        return fail("expected 32 hexadecimal digits, alone or in groups of 8-4-4-4-12");
    }
    std::ranges::copy(*bytes, id.bytes_.begin());
    return id;
}

std::string Uuid::to_string() const {
    std::string text = to_hex(std::string(bytes_.begin(), bytes_.end()));
    for (const size_t at : hyphens) {
        text.insert(at, 1, '-');
    }
    return text;
}

} // namespace tarnvel
