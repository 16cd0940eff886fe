/*
 * Runs the JSON codec, parser and printer end to end: records are read with `parse_json`, turned
 * back into a `Json` and compared as dumped text, and errors are compared as whole strings,
 * position included. `Line` and `Setting` carry their rules in a static `json_rules` and name
 * their members through Boost.Describe. The order of those names is both the element order of the
 * array form and the order of output. The later tests use `Json` without a record type.
 */
#include "base/json/codec.h"
#include "base/testing/expect.h"

#include <gtest/gtest.h>

namespace tarnvel {
namespace {

using namespace testing;

BOOST_DEFINE_ENUM_CLASS(Transport, Udp, PlainTcp)

struct Line {
    std::string user_name;
    bool enabled = true;
    Transport transport;
    std::optional<uint16_t> port;
    std::optional<std::string> password;
    std::map<Transport, Uuid> ids;

    // Members are listed by their C++ names, parted by spaces, even where the JSON name is camel
    // case. `port` is not under `omit_empty`, so it prints as null when empty, while `password`
    // and `ids` vanish. `secret` keeps the value out of errors: a bad port is quoted as `70000`, a
    // bad password only as "integer".
    static constexpr JsonRules json_rules{
        .camel_case = true, .defaulted = "enabled ids", .omit_empty = "password ids", .secret = "password"};
};
BOOST_DESCRIBE_STRUCT(Line, (), (user_name, enabled, transport, port, password, ids))

TEST(JsonRecord, ReadsObjectsAndArraysAndWritesInDeclaredOrder) {
    // Both texts give the same record. The unknown key `other` is skipped, an array may stop early
    // once the rest is optional or defaulted, and a variant may come as a string or as an object
    // with the variant as key and null as value.
    for (const auto* text :
         {R"({"transport":"plain_tcp","other":[{}],"userName":"é"})", R"(["\u00e9",true,{"plain_tcp":null}])"}) {
        EXPECT_EQ(Json(must(parse_json<Line>(text))).dump(),
                  R"({"userName":"é","enabled":true,"transport":"plain_tcp","port":null})");
    }
}

TEST(JsonRecord, SaysWhatDoesNotFitAndWhere) {
    // The column is that of the last byte read: in `{"port":70000}` the number fills columns 9 to
    // 13. For `["a"]`, `enabled` at index 1 has a default, so the first element really missing is
    // `transport` at index 2, hence "invalid length 2".
    for (const auto& [text, message] : {
             std::pair{"{}", "missing field `userName` at line 1 column 2"},
             {"{\"port\":1,\n\"port\":2}", "duplicate field `port` at line 2 column 8"},
             {R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
             {R"({"port":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 11"},
             {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
             {R"({"transport":"UDP"})", "unknown variant `UDP`, expected `udp` or `plain_tcp` at line 1 column 18"},
             {R"({"ids":{"x":1}})", "unknown variant `x`, expected `udp` or `plain_tcp` at line 1 column 13"},
             {R"({"password":1234})", "password: invalid type: integer, expected a string at line 1 column 16"},
             {R"("1234")", "invalid type: string, expected struct Line at line 1 column 6"},
             {R"(["a"])", "invalid length 2, expected struct Line with 6 elements at line 1 column 5"},
             {R"(["a",true,"udp",1,null,{},7])", "trailing characters at line 1 column 27"},
         }) {
        EXPECT_EQ(error_of(parse_json<Line>(text)), message);
    }
}

struct Setting {
    bool enabled = false;
    std::string name;
    std::optional<uint16_t> port;
    static constexpr JsonRules json_rules{.defaulted = "enabled"};
};
BOOST_DESCRIBE_STRUCT(Setting, (), (enabled, name, port))

TEST(JsonRecord, NullIsNoneForAnOptionalAndNoDefaultForAnythingElse) {
    for (const auto* text : {R"({"port":null,"name":"a"})", R"([false,"a",null])", R"({"name":"a"})"}) {
        EXPECT_EQ(Json(must(parse_json<Setting>(text))).dump(), R"({"enabled":false,"name":"a","port":null})") << text;
    }
    // A default stands in only for an absent field, so an explicit null is still a type error. A
    // repeated field is reported after its value is read but ahead of its type: column 30 is the
    // end of the second `enabled`'s null.
    for (const auto& [text, message] : {
             std::pair{R"({"enabled":null,"name":"a"})", "invalid type: null, expected a boolean at line 1 column 15"},
             {R"([null,"a"])", "invalid type: null, expected a boolean at line 1 column 5"},
             {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
             {R"({"enabled":true,"enabled":null,"name":"a"})", "duplicate field `enabled` at line 1 column 30"},
         }) {
        EXPECT_EQ(error_of(parse_json<Setting>(text)), message) << text;
    }
}

TEST(JsonParser, RefusesWhatIsNotJson) {
    using namespace std::string_literals;
    // The `s` suffix keeps the NUL in `1\0`. Built from a plain literal, the string would stop
    // there and hold `1`, which is valid JSON.
    for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
             {"", "EOF while parsing a value"},
             {"[1,]", "trailing comma"},
             {"[,1]", "expected value"},
             {"{\"a\" 1}", "expected `:`"},
             {"{1:1}", "key must be a string"},
             {"1\0"s, "trailing characters"},
             {"01", "EOF while parsing a value"},
             {"[1.]", "invalid number"},
             {"1e999", "number out of range"},
             {"\"\\ud800x\"", "lone surrogate in hex escape"},
             {"\"\xFF\"", "invalid unicode code point"},
             {"\"plain\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
             {"\"plain", "EOF while parsing a string"},
             {std::string(100'000, '['), "recursion limit exceeded"},
         }) {
        const auto json = Json::parse(text);
        ASSERT_FALSE(json) << text;
        EXPECT_EQ(json.error().kind, JsonError::Kind::Syntax);
        EXPECT_EQ(json.error().reason, reason);
    }
    // 128 levels must still parse, while the 100'000 open brackets above must fail on depth and
    // not on the missing end.
    EXPECT_TRUE(Json::parse(std::string(128, '[') + std::string(128, ']')));
}

TEST(JsonPrinter, KeepsNumbersExactAndSurvivesInvalidText) {
    // The two integers are the largest uint64 and the smallest int64, which a double could not
    // hold exactly. `2.0` must keep its fraction to stay a floating point number.
    const auto* text = R"([18446744073709551615,-9223372036854775808,0.5,2.0,"\"\\\n\u0001😀"])";
    EXPECT_EQ(must(Json::parse(text)).dump(), text);
    // The two escapes are one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(must(Json::parse(R"("\ud83d\ude00")")).as_string(), "😀");
    const std::string plain(100'000, 'a');
    EXPECT_EQ(must(Json::parse("\"" + plain + R"(\"é\u0041)" + plain + "\"")).as_string(), plain + "\"éA" + plain);
    EXPECT_EQ(Json("a\xFF").dump(), "\"a\uFFFD\"");
    // C1 controls and the bidirectional controls are escaped; the characters just outside those
    // ranges, such as U+00A0 and U+202F, come out as they are.
    EXPECT_EQ(Json("\x7f\u0085\u009b\u00a0\u2029\u202a\u202e\u202f\u2066\u2069").dump(),
              "\"\x7f\\u0085\\u009b\u00a0\u2029\\u202a\\u202e\u202f\\u2066\\u2069\"");
    // Unlike a record, a plain value accepts a repeated key, and the last one counts: `b` is 2.
    EXPECT_EQ(must(Json::parse(R"({"b":1,"a":[{}],"b":2})")).sorted().dump_pretty(),
              "{\n  \"a\": [\n    {}\n  ],\n  \"b\": 2\n}");
    EXPECT_EQ(Json::object(
                  {{"n", 1}, {"t", Transport::Udp}, {"v", std::vector<std::string>{"x"}}, {"o", std::optional<int>()}})
                  .dump(),
              R"({"n":1,"t":"udp","v":["x"],"o":null})");
}

} // namespace
} // namespace tarnvel
