/*
 * Pins how text becomes a `Yaml` value, how a document becomes a `Flow`, and the wording with
 * which either is refused. `Yaml::parse` settles the types of scalars and limits size, depth and
 * the growth of aliases; `parse_flow_yaml` adds the shape of the records. Accepted documents are
 * compared through `serialize_flow`, so that defaults and dropped fields show up in one JSON text.
 * The last test asks a finished flow for its recordings and for the prompts that lack one.
 */
#include "flow/testing/documents.h"
#include "flow/yaml.h"

#include <gmock/gmock.h>

namespace tarnvel::flow {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Cases = std::initializer_list<std::pair<std::string, std::string>>;

// For `ab` and 3 this makes three dots and turns them into `ababab`.
std::string repeated(std::string_view text, size_t times) {
    return replace_all(std::string(times, '.'), ".", text);
}

// Times and dates stay strings without quotes, so schedules can be written plainly, and `no` is
// not a boolean. A leading zero does not mean octal: `+010` is 10, while `0o17` is 8 + 7 = 15.
// Quotes keep `'1'` a string.
TEST(Yaml, PlainScalarsAreTypedByTheCoreSchema) {
    for (const auto& [text, description] : Cases{
             {"09:00", R"(string "09:00")"},
             {"no", R"(string "no")"},
             {"2024-12-25", R"(string "2024-12-25")"},
             {"1_000", R"(string "1_000")"},
             {"inf", R"(string "inf")"},
             {"+-1", R"(string "+-1")"},
             {"1e", R"(string "1e")"},
             {"'1'", R"(string "1")"},
             {"~", "unit value"},
             {"True", "boolean `true`"},
             {"FALSE", "boolean `false`"},
             {"+010", "integer `10`"},
             {"-0", "integer `0`"},
             {"0x1F", "integer `31`"},
             {"0o17", "integer `15`"},
             {"1.0", "floating point `1.0`"},
             {"-.5e1", "floating point `-5.0`"},
             {"-.inf", "floating point `-inf`"},
         }) {
        EXPECT_EQ(must(Yaml::parse(text))->description(), description) << text;
    }
}

// Keys are compared by value and not by spelling, so `1` and `0x1` clash, as do `a` and `'a'`. The
// row with ten aliases to 300,000 characters has few nodes but expands to three million
// characters, so the length of the text has to count as well.
TEST(Yaml, RefusesWhatIsNotOneHarmlessDocument) {
    // Each line refers twice to the one before, so the content doubles: `a0` holds 2 scalars, `a1`
    // 4 and `a9` 1024. It also nests deeper than 128, but the growth is what has to be reported.
    std::string bomb = "a0: &a0 [x, x]\n";
    // With one alias for each line nothing multiplies, but each line nests one level deeper, so
    // this one meets the limit on depth instead.
    std::string ladder = "a0: &a0 []\n";
    for (int i = 1; i < 200; ++i) {
        bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}]\n", i, i - 1);
        ladder += fmt::format("a{0}: &a{0} [*a{1}]\n", i, i - 1);
    }
    for (const auto& [text, error] : Cases{
             {"", "the text holds no document"},
             {"# nothing", "the text holds no document"},
             {"a: 1\n---\nb: 2", "more than one document at line 2 column 1"},
             {"a: [1\nb: 2", "did not find expected ',' or ']' at line 2"},
             {"a: 1\n'a': 2", R"(duplicate key: string "a" at line 2 column 1)"},
             {"{1: a, 0x1: b}", "duplicate key: integer `1`"},
             {"a: !!binary AA==", "tags are not supported"},
             {repeated("%TAG !a! b\n", 200), "tags are not supported"},
             {"&a [*a]", R"(unknown anchor "a")"},
             {"a: \xff", "the document is not valid UTF-8"},
             {"a: \x01", "control characters are not allowed at byte 3"},
             {bomb, "aliases expand to too much"},
             {"- &a " + repeated("x", 300'000) + repeated("\n- *a", 10), "aliases expand to too much"},
             {ladder, "nested more than 128 deep"},
             {repeated("[", 500'000), "nested more than 128 deep"},
             {"? " + repeated("k", 1025), "a key is longer than 1024 bytes"},
             {repeated("#", 2 << 20), "the document is larger than"},
         }) {
        // Some rows give only the beginning of the message. The text is cut to 40 characters
        // because a few rows are hundreds of thousands long.
        EXPECT_THAT(error_of(Yaml::parse(text)), StartsWith(error)) << text.substr(0, 40);
    }
}

// A node may be a map or a sequence that starts with its kind and goes on with its fields in
// alphabetical order; a menu takes exits, options, prompt, retries and timeout. The same order
// puts `fri` first in a schedule and `close` before `open` in a range. Unknown fields are dropped,
// as is a day without ranges. Exits given as `~` vanish from the JSON, while `{}` stays. Fields at
// the end of a sequence can be left out if they have a default, as the menu's timeout of 5 shows.
TEST(FlowReader, EveryKindReadsWithItsDefaultsAndIsWrittenAsJson) {
    for (const auto& [node, json] : Cases{
             {"{prompt: Hello, kind: greeting, label: x, 7: y, exits: ~}", R"({"kind":"greeting","prompt":"Hello"})"},
             {"{kind: greeting, prompt: {transcript: Hi, audio: g, voice: v}, exits: {}}",
              R"({"kind":"greeting","exits":{},"prompt":{"audio":"g","transcript":"Hi"}})"},
             {"{kind: hours, timezone: UTC, schedule: {tue: [], mon: [{open: '09:00', close: '17:00'}]}}",
              R"({"kind":"hours","schedule":{"mon":[{"close":"17:00","open":"09:00"}]},"timezone":"UTC"})"},
             {"[hours, [{date: 2024-12-25}, [true, d, [[c, o]]]], ~, [[[c, o]]], Z]",
              R"({"kind":"hours","exceptions":[{"closed":false,"date":"2024-12-25"},)"
              R"({"closed":true,"date":"d","ranges":[{"close":"c","open":"o"}]}],)"
              R"("schedule":{"fri":[{"close":"c","open":"o"}]},"timezone":"Z"})"},
             {"{kind: menu, prompt: {audio: m, transcript: ~}, options: {'1': Sales}, exits: {'1': b}}",
              R"({"kind":"menu","exits":{"1":"b"},"options":{"1":"Sales"},"prompt":{"audio":"m"},)"
              R"("retries":1,"timeout_secs":5})"},
             {"[menu, ~, {}, p, 0]", R"({"kind":"menu","options":{},"prompt":"p","retries":0,"timeout_secs":5})"},
             {"{kind: ring, timeout_secs: 18446744073709551615}",
              R"({"kind":"ring","timeout_secs":18446744073709551615})"},
             {"{kind: message, prompt: p}", R"({"kind":"message","max_secs":120,"prompt":"p","tone":"beep"})"},
             {"[message, ~, 9, p, none]", R"({"kind":"message","max_secs":9,"prompt":"p","tone":"none"})"},
             {"{kind: transfer, target: ' '}", R"({"kind":"transfer","target":" "})"},
             {"{kind: hangup, prompt: ~}", R"({"kind":"hangup"})"},
             {"[hangup]", R"({"kind":"hangup"})"},
         }) {
        EXPECT_EQ(serialize_flow(flow_of("a: " + node))["nodes"]["a"].dump(), json);
    }
}

// A negative `schema_version` is read without complaint, as judging it is left to validation. A
// missing `version` becomes 1, and nodes given as null become an empty map.
TEST(FlowReader, TheTopLevelKeepsItsUiDataAndSharesAnchors) {
    EXPECT_EQ(
        serialize_flow(must(parse_flow_yaml("{schema_version: -1, nodes: ~, name: N, id: i, entry: e, ui: ~}"))).dump(),
        R"({"entry":"e","id":"i","name":"N","nodes":{},"schema_version":-1,"version":1})");
    // The alias `*n` inside the UI data takes its value from the flow's name, so anchors hold
    // across the whole document.
    const Flow flow = must(parse_flow_yaml("entry: a\nid: i\nname: &n N\nschema_version: 1\nversion: 7\nnodes:\n"
                                           "ui: {at: [1, -2, 0.5, true, ~], title: *n}"));
    EXPECT_EQ(serialize_flow(flow).dump(), R"({"entry":"a","id":"i","name":"N","nodes":{},"schema_version":1,)"
                                           R"("ui":{"at":[1,-2,0.5,true,null],"title":"N"},"version":7})");
}

// Many rows give one bad field and lack several others, yet expect the bad one to be named: values
// are judged as they are read, and missing fields only afterwards. Of several missing fields the
// first in alphabetical order is named, `entry` at the top and `options` in a menu. The lengths
// reported for a sequence leave out its kind, so `[menu, ~, {}]` has length 2. The large integers
// lie one above the greatest `i64` and `u64`.
TEST(FlowReader, AWrongShapeIsNamed) {
    // A prompt is either a text or a map with a recording, so a transcript alone is refused with
    // the same words as a number. A null is refused where the prompt is required, but in a hangup
    // it means none.
    const std::string bad_prompt = "data did not match any variant of untagged enum Prompt";
    const auto node = [](std::string_view text) { return document_of(fmt::format("a: {}", text)); };
    for (const auto& [text, error] : Cases{
             {"~", "missing field `entry`"},
             {"{entry: a, id: i, name: n, schema_version: 1}", "missing field `nodes`"},
             {"[a]", "invalid type: sequence, expected struct Flow"},
             {"1: a", "invalid type: integer `1`, expected field identifier"},
             {"name: ~", "invalid type: unit value, expected a string"},
             {"nodes: []", "invalid type: sequence, expected a map"},
             {"ui: {1: a}", "invalid type: integer `1`, expected a string"},
             {"schema_version: 1.0", "invalid type: floating point `1.0`, expected i64"},
             {"schema_version: 9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
             {"version: -1", "invalid value: integer `-1`, expected u64"},
             {"version: 18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
             {node("x"), R"(invalid type: string "x", expected internally tagged enum Node)"},
             {node("{prompt: p}"), "missing field `kind`"},
             {node("[]"), "missing field `kind`"},
             {node("{kind: true}"), "invalid type: boolean `true`, expected variant identifier"},
             {node("{kind: Menu}"), "unknown variant `Menu`, expected one of `greeting`, `hours`, `menu`, `ring`, "
                                    "`message`, `transfer`, `hangup`"},
             {node("{kind: menu}"), "missing field `options`"},
             {node("{kind: menu, options: ~}"), "invalid type: unit value, expected a map"},
             {node("{kind: menu, options: {1: Sales}}"), "invalid type: integer `1`, expected a string"},
             {node("{kind: ring}"), "missing field `timeout_secs`"},
             {node("{kind: message, tone: off}"), "unknown variant `off`, expected `beep` or `none`"},
             {node("{kind: greeting, prompt: 42}"), bad_prompt},
             {node("{kind: greeting, prompt: ~}"), bad_prompt},
             {node("{kind: greeting, prompt: [clip]}"), bad_prompt},
             {node("{kind: hangup, prompt: {transcript: t}}"), bad_prompt},
             {node("{kind: hours}"), "missing field `schedule`"},
             {node("{kind: hours, schedule: 1}"), "invalid type: integer `1`, expected struct WeeklySchedule"},
             {node("{kind: hours, schedule: {mon: ~}}"), "invalid type: unit value, expected a sequence"},
             {node("{kind: hours, schedule: {mon: [{}]}}"), "missing field `close`"},
             {node("{kind: hours, schedule: {mon: [[c]]}}"),
              "invalid length 1, expected struct TimeRange with 2 elements"},
             {node("{kind: hours, exceptions: [{closed: yes}]}"), R"(invalid type: string "yes", expected a boolean)"},
             {node("[menu, ~, {}]"), "invalid length 2, expected struct variant Node::Menu with 5 elements"},
             {node("[ring, ~, 1, 2]"), "invalid length 3, expected struct variant Node::Ring with 2 elements"},
         }) {
        // Compared in full, unlike the YAML errors above, so a position or context added to these
        // messages would fail the rows.
        EXPECT_EQ(error_of(parse_flow_yaml(text)), error) << text;
    }
}

// The recordings come back sorted and without duplicates: `z` is used by two nodes and listed
// once. A node without a prompt, such as `e` or `g`, does not count as lacking a recording.
TEST(FlowDocument, ListsItsRecordingsAndThePromptsThatLackOne) {
    const Flow flow = flow_of("a: [greeting, ~, {audio: z}], b: [menu, ~, {}, {audio: m}], c: [hangup, ~, {audio: z}], "
                              "d: [message, ~, 1, words], e: [hangup], f: [hangup, ~, bye], g: [ring, ~, 1]");
    EXPECT_THAT(flow_asset_refs(flow), ElementsAre("m", "z"));
    EXPECT_THAT(text_only_prompt_nodes(flow), ElementsAre("d", "f"));
}

} // namespace
} // namespace tarnvel::flow
