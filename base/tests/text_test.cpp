/*
 * Pins the exact results of the small text-level helpers: UTF-8 handling, diagnostic output, RFC
 * 3339 times, UUIDs, encodings and signatures, excerpts and log filters. The tests share no state,
 * and several walk a table of inputs. Times and UUIDs are read and then written back, so one
 * assertion covers both the reader and the writer.
 */
#include "base/crypto.h"
#include "base/log.h"
#include "base/testing/expect.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace tarnvel {
namespace {

using namespace testing;

TEST(Text, HandlesUnicodeAndInvalidBytes) {
    // The U+3000 between the letters stays, because only the two ends are trimmed.
    EXPECT_EQ(trim("\u00A0\t a\u3000b \u2003\n"), "a\u3000b");
    // A lone 0xA0 byte is invalid UTF-8, not the white space U+00A0, so it stays.
    EXPECT_EQ(trim(" \xA0"), "\xA0");
    EXPECT_EQ(first_chars("aé€😀z", 4), "aé€😀");
    // Five bytes would end inside the three of "€", so the cut moves back to byte 3.
    EXPECT_EQ(first_bytes("aé€", 5), "aé");
    EXPECT_EQ(to_valid_utf8("aé€😀\xFF"), "aé€😀\uFFFD");
    // In order: overlong forms of two and three bytes, the surrogate U+D800, the code 0x110000,
    // and a sequence that lacks its last byte.
    for (const auto* invalid : {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(invalid)) << to_hex(invalid);
    }
}

struct Leg {
    std::string tag;
    std::optional<LogLevel> level;
};
BOOST_DESCRIBE_STRUCT(Leg, (), (tag, level))

TEST(Diagnostic, NamesRecordsAndEscapesTexts) {
    EXPECT_EQ(diagnostic(std::vector<Leg>{{"a\"\n\x1b", LogLevel::Warn}, {}}),
              R"([Leg { tag: "a\"\n\u{1b}", level: Some(Warn) }, Leg { tag: "", level: None }])");
    // The numbers and messages here are those of Linux.
    EXPECT_EQ(diagnostic(std::error_code(ECONNREFUSED, std::system_category())),
              R"(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" })");
    EXPECT_EQ(diagnostic(std::error_code(EHWPOISON, std::generic_category())),
              R"(Os { code: 133, kind: Uncategorized, message: "Memory page has hardware error" })");
}

TEST(Rfc3339, ReadsAnyOffsetAndWritesOnlySignificantDigits) {
    // Before 1970, dropping digits toward zero gives the later microsecond, so .1234567891 ends in
    // 457. Second 60 becomes the last microsecond of its minute.
    for (const auto& [text, canonical] : {
             std::pair{"2025-03-01T12:00:00.500Z", "2025-03-01T12:00:00.5Z"},
             {"2025-03-01t13:30:10+01:30", "2025-03-01T12:00:10Z"},
             {"1969-12-31T23:59:59.1234567891Z", "1969-12-31T23:59:59.123457Z"},
             {"9999-12-31T23:59:60Z", "9999-12-31T23:59:59.999999Z"},
         }) {
        EXPECT_EQ(us_to_rfc3339(must(rfc3339_to_us(text))), canonical);
    }
    for (const auto* text :
         {"", "2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T12:00:00", "2025-03-01T12:00:00.Z",
          "2025-03-01T12:00:00.5", "2025-03-01T12:00:00Zx", "2025-03-01 12:00:00Z"}) {
        EXPECT_EQ(rfc3339_to_us(text), std::nullopt) << text;
    }
    // Half a microsecond before the epoch goes toward zero, which is the epoch itself.
    EXPECT_EQ(rfc3339_to_us("1969-12-31T23:59:59.9999995Z"), 0);
    // That many microseconds lie far beyond the year 9999.
    EXPECT_EQ(us_to_rfc3339(INT64_MAX), std::nullopt);
    EXPECT_EQ(parse_rfc3339("9999-01-01T00:00:00Z"), std::nullopt);
}

TEST(Uuid, ReadsTheStandardFormsAndNoOthers) {
    for (const auto* text :
         {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
          "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        EXPECT_EQ(must(Uuid::parse(text)).to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
    // The second text has the right length, but its first hyphen stands at 10 instead of 8; the
    // third ends in a letter that is no hexadecimal digit.
    for (const auto* text : {"", "67e5504410-b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0cg"}) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

TEST(Crypto, MatchesPublishedVectors) {
    // The 16 bits split into 62, 63 and a padded 60, which are "-", "_" and "8", with no "=" at
    // the end.
    EXPECT_EQ(to_base64url("\xFB\xFF"), "-_8");
    EXPECT_EQ(hash_hex(HashAlgorithm::Md5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
    // RFC 8032 section 7.1, test 1.
    const std::string seed = must(from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    EXPECT_EQ(to_hex(must(ed25519_public_key(seed))),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Compares the first 16 of the signature's 64 bytes.
    EXPECT_TRUE(to_hex(must(ed25519_sign(seed, ""))).starts_with("e5564300c360ac729086e2cc806e828a"));
}

TEST(Excerpt, CutsWhatOthersChoseToAFewHundredBytesOfTheLine) {
    const std::string most(max_excerpt_bytes, 'a');
    // U+FFFD takes three bytes, so 85 of them make 255, and one more would pass the limit of 256.
    std::string replaced;
    for (int i = 0; i < 85; ++i) {
        replaced += "\uFFFD";
    }
    for (const auto& [value, quoted] : std::initializer_list<std::pair<std::string, std::string>>{
             {"/calls/\x1b[2J", "/calls/\x1b[2J"},
             {most, most},
             {most + "b", most + "…"},
             {std::string(300, 'a') + "\n", most + "…"},
             // A cut never splits a character, and counts what the line shows: an escaped or replaced byte takes more.
             {most.substr(1) + "é", most.substr(1) + "…"},
             {std::string(8192, '\xff'), replaced + "…"},
             // What a row or an event keeps is valid UTF-8, and a real name is kept whole.
             {"Zoë \xff Ångström 张伟", "Zoë \uFFFD Ångström 张伟"},
             {std::string(max_excerpt_bytes, '\x01'), std::string(51, '\x01') + "…"},
             {most.substr(1) + "\n", most.substr(1) + "…"},
         }) {
        EXPECT_EQ(excerpt(value), quoted) << value.size();
    }
}

TEST(LogFilter, TheLongestTargetDecidesAndOneBadDirectiveSpoilsAll) {
    // The blank after the comma and the upper-case level are both accepted.
    const LogFilter filter = must(LogFilter::parse("warn, app=DEBUG,app::db=off"));
    EXPECT_TRUE(filter.allows("app::api", LogLevel::Debug));
    EXPECT_FALSE(filter.allows("app::db", LogLevel::Error));
    EXPECT_TRUE(filter.allows("other", LogLevel::Warn));
    EXPECT_FALSE(filter.allows("other", LogLevel::Info));
    EXPECT_FALSE(LogFilter::parse("info,app=loud"));
}

} // namespace
} // namespace tarnvel
