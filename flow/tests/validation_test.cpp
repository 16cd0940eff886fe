/*
 * Checks the problems that `load_flow_document` reports, their wording and order, and how names
 * are quoted in messages. A document that cannot be read yields the reader's one error, while a
 * readable one yields the list that validation gathers. The table therefore compares whole lists,
 * so an extra follow-on problem fails a row just as a missing one does.
 */
#include "flow/quoting.h"
#include "flow/testing/documents.h"
#include "flow/validation.h"

#include <gmock/gmock.h>

namespace tarnvel::flow {
namespace {

using namespace testing;
using Texts = std::vector<std::string>;

// An empty list stands for a document that loads.
Texts problems_of(std::string_view document) {
    const auto loaded = load_flow_document(document);
    return loaded ? Texts() : loaded.error().problems;
}

std::string trapped(std::string_view id) {
    return fmt::format("node \"{}\" can never reach a way to end the call (caller trapped)", id);
}

// The first row has all seven kinds and no problem: its menu may lead back to itself, because
// other exits get out. Without a valid entry, the loop at `b` is not reported as well. A target
// that is no node is reported as trapped, along with the node that points at it. A ring is not
// trapped by a looping exit, since the call may be answered, and a node that cannot be reached is
// not also called trapped.
TEST(Validation, ReportsEveryProblemInOrder) {
    // These are 2000 characters but 4000 bytes in UTF-8, so the rows show that the limit counts
    // characters: this text passes, and one `x` more makes 2001. The transcript of a recording may
    // be longer.
    const std::string umlauts = replace_all(std::string(2000, '.'), ".", "ü");
    for (const auto& [nodes, problems] : std::initializer_list<std::pair<std::string, Texts>>{
             {"a: [greeting, {next: h}, p], h: [hours, [], {open: m, closed: v}, {}, UTC], v: [message, ~, 9, p],"
              "m: [menu, {'*': r, '#': t, '0': a, no_input: z, invalid: m}, {'*': x, '#': y, '0': z}, p],"
              "r: [ring, {no_answer: v}, 9], t: [transfer, {}, 'sip:a@b'], z: [hangup]",
              {}},
             {"b: [greeting, {next: b}, p]", {R"(entry "a" is not a node)"}},
             {"a: [greeting, {next: a}, p]", {trapped("a")}},
             {"a: [greeting, {next: gone}, p]",
              {R"(node "a" exit "next" points at "gone", which is not a node)", trapped("a"), trapped("gone")}},
             {"a: [message, {on: b}, 9, p], b: [hangup]",
              {R"(node "a" (message) has exits ["on"] it does not define)"}},
             {"a: [ring, {no_answer: b}, 9], b: [greeting, {next: b}, p]", {trapped("b")}},
             {"a: [ring, ~, 9]", {R"(node "a" (ring) is missing required exits ["no_answer"])"}},
             {"a: [hangup], b: [greeting, {next: b}, p]", {R"(node "b" is unreachable from entry)"}},
             {"a: [menu, {'1': z, '9': z, no_input: z, invalid: z}, {'1': x, '2': y}, p], z: [hangup]",
              {R"(node "a" (menu) is missing required exits ["2"])",
               R"(node "a" (menu) has exits ["9"] it does not define)"}},
             {"a: [menu, ~, {}, p]",
              {R"(node "a" (menu) is missing required exits ["invalid", "no_input"])",
               R"(menu node "a" offers no options)", trapped("a")}},
             {"a: [menu, {'': z, '12': z, A: z, no_input: z, invalid: z}, {'': x, '12': x, A: x}, p], z: [hangup]",
              {R"-(menu node "a" option key "" is not a DTMF digit (0-9, *, #))-",
               R"-(menu node "a" option key "12" is not a DTMF digit (0-9, *, #))-",
               R"-(menu node "a" option key "A" is not a DTMF digit (0-9, *, #))-"}},
             {"a: [hours, [], {open: z}, {mon: [[x, x]]}, Mars], z: [hangup]",
              {R"(node "a" (hours) is missing required exits ["closed"])",
               R"(hours node "a": unknown IANA timezone "Mars")"}},
             {R"(a: [transfer, ~, "\t\u00a0 "])", {R"(transfer node "a" has an empty target)"}},
             {"a: [hangup, ~, " + umlauts + "]", {}},
             {"a: [hangup, ~, x" + umlauts + "]", {R"(node "a" prompt is 2001 chars (max 2000))"}},
             {"a: [hangup, ~, {audio: c, transcript: x" + umlauts + "}]", {}},
         }) {
        EXPECT_EQ(problems_of(document_of(nodes)), problems) << nodes.substr(0, 100);
    }
}

// Validation reports the unsupported version and the lack of nodes together and gives their number
// in the message. A reading error is the only problem in its list, and the message repeats it.
TEST(Validation, LoadingSaysWhetherReadingOrValidatingFailed) {
    const std::string empty = "{entry: a, id: f, name: F, schema_version: 2, nodes: {}}";
    EXPECT_EQ(problems_of(empty), Texts({"schema_version 2 is not supported by this app", "flow has no nodes"}));
    EXPECT_EQ(error_of(load_flow_document(empty)), "flow failed validation (2 problem(s))");
    EXPECT_EQ(problems_of("id: f"), Texts{"missing field `entry`"});
    EXPECT_EQ(error_of(load_flow_document("id: f")), "flow document is not valid YAML: missing field `entry`");
}

TEST(Validation, NamesShowWhatTheEyeWouldMiss) {
    using namespace std::string_view_literals;
    // The literal is a string view so that the text goes on past the zero byte; a plain C string
    // would end there.
    EXPECT_EQ(in_quotes("a\"\\'\t\r\n\0\x1b\x7f é中"sv), R"("a\"\\'\t\r\n\0\u{1b}\u{7f} é中")");
    // An accent that would merge with the letter before it, a no-break space, a zero-width space
    // and an unassigned code point are written as numbers, while the visible `é` above stays as it
    // is.
    EXPECT_EQ(in_quotes("e\u0301\u00a0\u200b\u0378"), R"("e\u{301}\u{a0}\u{200b}\u{378}")");
}

} // namespace
} // namespace tarnvel::flow
