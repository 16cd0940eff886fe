/*
 * Feeds raw SIP text to the parsers and compares what was read and what is printed back, then
 * builds responses, dialogs and in-dialog requests from a parsed INVITE. The parser tests are
 * tables of strings, one for what must be accepted and often one for what must be refused. The
 * builder tests start from the same `routed_invite`, so its header order and tags decide what they
 * expect. Expected messages are compared byte for byte, which makes header order and spacing part
 * of what is checked.
 */
#include "base/testing/expect.h"
#include "sip/account_config.h"
#include "sip/stack/builders.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using tarnvel::testing::must;
using ::testing::ElementsAre;

// For text known to be a request: a response would parse as well, but `std::get` would then throw
// `std::bad_variant_access`.
Request request_from(std::string_view text) {
    return std::get<Request>(must(parse_message(text)));
}

// Printing must give back the very text that was read, so `SIPS` and the port `05061` stay as
// written, while `host_port()` gives the port as the number 5061. A `;` or `?` before the `@`
// belongs to the user, as in `+4930;phone-context=x?y`. A `tel:` URI has neither user nor host,
// and both come back empty.
TEST(Uri, PrintsWhatItReadAndFindsUserHostAndPort) {
    const std::array<std::string, 3> cases[] = {
        {"sip:example.test", "", "example.test"},
        {"SIPS:Alice:pw@Example.test:05061;transport=tcp?Subject=a%20b", "Alice", "Example.test:5061"},
        {"sip:+4930;phone-context=x?y@10.0.0.1;user=phone", "+4930;phone-context=x?y", "10.0.0.1"},
        {"sip:*21#@[2001:db8::1]:5070", "*21#", "[2001:db8::1]:5070"},
        {"sip:[::1];lr", "", "[::1]"},
        {"tel:+1-555;ext=2", "", ""},
    };
    for (const auto& [text, user, host_port] : cases) {
        const Uri uri = must(Uri::parse(text));
        EXPECT_EQ(uri.to_string(), text);
        EXPECT_EQ(uri.user(), user);
        EXPECT_EQ(uri.host_port().to_string(), host_port);
    }
    // Only what stands between the host and the `?` counts as a parameter. The `line=no` before
    // the `@` is part of the user and the one after the `?` is a header, so `Line=x1` and `lr` are
    // left.
    const Parameter line{"line", "x1"};
    EXPECT_THAT(must(Uri::parse("sip:a;line=no@h:5;Line=x1;lr?line=no")).parameters(),
                ElementsAre(Parameter{"Line", "x1"}, Parameter{"lr"}));
    EXPECT_THAT(must(Uri::parse("sip:h;line=x1")).parameters(), ElementsAre(line));
}

TEST(Uri, RefusesWhatIsMalformedOrWouldBreakAHeader) {
    // Port 65536 is one more than 16 bits hold, and `sip:::1` is an IPv6 address without its
    // brackets. Line breaks, angle brackets and quotes are refused because a URI is printed inside
    // headers: the text with `\r\n` would start a `To` line of its own.
    for (const char* text :
         {"", "alice", "sip:", ":a", "sip:@h", "sip:a@", "sip:a@b@c", "sip:h:", "sip:h:65536", "sip:[]", "sip:[::1",
          "sip:::1", "sip:a b@h", "sip:a@h;x\r\nTo:y", "sip:a>@h", "tel:<1", "tel:\"1", "sip:a\x7f@h"}) {
        EXPECT_FALSE(Uri::parse(text)) << text;
    }
}

// With a bare `@` in the user name the address would have two and be refused like `sip:a@b@c`, so
// it becomes `%40`. A line break in the name is not escaped but makes the whole address fail.
TEST(Uri, OfAnAccountEscapesAnAtSignAndLetsNoHeaderIn) {
    EXPECT_EQ(must(SipAccountConfig{.username = "a@mail.test", .domain = "h"}.address_of_record()).to_string(),
              "sip:a%40mail.test@h");
    EXPECT_FALSE((SipAccountConfig{.username = "a\r\nX:y", .domain = "h"}.address_of_record()));
}

// One bad header does not cost the message: the line without a colon is passed over, and the
// broken `From` fails only when it is read as a `NameAddr`. Reading one `Via` takes the first of
// the two on the line and drops the blanks around `/` and `:`. The folded `Subject` is joined with
// a single space, even though its last line ends in a bare `\n`.
TEST(Message, ReadsCompactFoldedAndBadHeadersInTheirOrder) {
    const Request request = request_from("\r\nINVITE sip:a@h SIP/2.0\r\n"
                                         "v: SIP / 2.0 / UDP one : 5070 ;BRANCH = z1, SIP/2.0/UDP two\r\n"
                                         "no colon here\r\n"
                                         "sUBJECT : a\r\n\t b\n"
                                         "From: <broken\r\n"
                                         "k: timer, \"a,b\"\r\n"
                                         "Supported: 100rel\r\n"
                                         "l: +4\r\n\r\nbodyTRAILER");
    EXPECT_EQ(must(request.headers.read<Via>("Via")).to_string(), "SIP/2.0/UDP one:5070;BRANCH=z1");
    EXPECT_EQ(request.headers.get("Subject"), "a b");
    EXPECT_FALSE(request.headers.read<NameAddr>("From"));
    // The compact `k` and the long `Supported` make up one list in message order, and a comma
    // inside quotes does not split an item.
    EXPECT_THAT(request.headers.get_list("Supported"), ElementsAre("timer", "\"a,b\"", "100rel"));
    // The stated length of 4 ends the body, so `TRAILER` is left out.
    EXPECT_EQ(request.body, "body");
    EXPECT_EQ(request_from(print_message(request)), request);
    // Kept, to be answered 400.
    EXPECT_EQ(request_from("OPTIONS sip:h SIP/2.0\r\nl: 9\r\n\r\nfour").body, "four");
}

// Status codes run from 100 to 699, so 99 and 700 are refused. A response that states 5 body bytes
// and brings 4 is refused too, unlike the short request above, because a response cannot be
// answered with an error.
TEST(Message, RefusesABadStartLineAndACutBody) {
    for (const char* text :
         {"", "\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", "SIP/2.0 99 Low\r\n\r\n", "SIP/2.0 700 High\r\n\r\n",
          "BYE sip:h\r\n\r\n", "BYE <sip:h> SIP/2.0\r\n\r\n", "SIP/2.0 200 OK\r\nl: 5\r\n\r\nfour"}) {
        EXPECT_FALSE(parse_message(text)) << text;
    }
}

// CR and LF each turn into one space, which is why `a\r\nTo: b` is printed with two spaces and
// adds no `To` header. The body may hold line breaks and is left as it is.
TEST(Message, NeverPrintsALineBreakInsideAValue) {
    EXPECT_EQ(print_message(Response{200, "O\nK", {{"Subject", "a\r\nTo: b"}}, "x\r\n"}),
              "SIP/2.0 200 O K\r\nSubject: a  To: b\r\n\r\nx\r\n");
}

// A known code gets our own name whatever the peer wrote. For an unknown one the peer's phrase is
// shown, but with control characters escaped and cut to `max_excerpt_bytes` before the ellipsis.
TEST(Message, NamesAStatusWithoutTrustingThePeersPhrase) {
    EXPECT_EQ(status_text(486, "authentication timed out"), "486 BusyHere");
    EXPECT_EQ(status_text(499, "Odd\x1b"), "499 Odd\\u{1b}");
    EXPECT_EQ(status_text(499, std::string(60'000, 'x')), "499 " + std::string(max_excerpt_bytes, 'x') + "…");
}

// Without angle brackets, a parameter belongs to the header and not to the URI, so `sip:a@h;tag=1`
// is printed with the tag outside the brackets. Commas and brackets within quotes, and commas
// within `<>`, end nothing: the long case stops only at the comma before `<sip:next>`. An empty
// display name is dropped.
TEST(NameAddr, ReadsEveryFormAndPrintsOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"sip:a@h;tag=1", "<sip:a@h>;tag=1"},
        {"Bob  Ray<sip:a@h;lr> ; tag = 1 ;x", R"("Bob  Ray" <sip:a@h;lr>;tag=1;x)"},
        {R"("a \"<b>\", c;\\" <sip:a,b@h>;i="<urn:x;y>", <sip:next>)",
         R"("a \"<b>\", c;\\" <sip:a,b@h>;i="<urn:x;y>")"},
        {R"("" <tel:1>)", "<tel:1>"},
        // Bytes that spell Unicode white space (U+0085, U+00A0) are no blanks in SIP.
        {"\"Ann\xc2\xa0\" <urn:a\xc2\x85>", "\"Ann\xc2\xa0\" <urn:a\xc2\x85>"},
    };
    for (const auto& [text, printed] : cases) {
        EXPECT_EQ(must(NameAddr::parse(text)).to_string(), printed);
    }
    for (const char* text : {"", "*", "<", "<>", "<sip:a@h", "\"open <sip:a@h>", "<sip:a@h> more"}) {
        EXPECT_FALSE(NameAddr::parse(text)) << text;
    }
}

// `Via` and `Record-Route` lines alternate so that a builder which grouped them by name would be
// noticed. The `To` has no tag yet, as in any request that opens a dialog.
constexpr std::string_view routed_invite = "INVITE sip:alice@10.0.0.1 SIP/2.0\r\n"
                                           "Via: SIP/2.0/UDP p1;branch=z1\r\n"
                                           "Record-Route: <sip:p1;lr>, <sip:p2;lr>;x=1\r\n"
                                           "Via: SIP/2.0/UDP b;branch=z0\r\n"
                                           "Record-Route: <sip:p3;lr>\r\n"
                                           "To: sip:alice@h\r\n"
                                           "From: Bob <sip:bob@h>;tag=b\r\n"
                                           "Call-ID: c\r\n"
                                           "CSeq: 7 INVITE\r\n"
                                           "Contact: <sip:bob@b>\r\n\r\n";

// The copied headers keep the text and order they had in the request, so `Bob` stays unquoted. The
// `To` is parsed to receive its tag, and is therefore printed in its bracketed form after the
// copied ones.
TEST(Builders, AResponseCopiesThePathAndTagsTheTo) {
    const auto response = build_response(request_from(routed_invite), 200, "a", must(Uri::parse("sip:alice@a")),
                                         Body{"v=0", sdp_content_type});
    EXPECT_EQ(print_message(must(response)), "SIP/2.0 200 OK\r\n"
                                             "Via: SIP/2.0/UDP p1;branch=z1\r\n"
                                             "Record-Route: <sip:p1;lr>, <sip:p2;lr>;x=1\r\n"
                                             "Via: SIP/2.0/UDP b;branch=z0\r\n"
                                             "Record-Route: <sip:p3;lr>\r\n"
                                             "From: Bob <sip:bob@h>;tag=b\r\n"
                                             "Call-ID: c\r\n"
                                             "CSeq: 7 INVITE\r\n"
                                             "To: <sip:alice@h>;tag=a\r\n"
                                             "Contact: <sip:alice@a>\r\n"
                                             "Content-Type: application/sdp\r\n"
                                             "Content-Length: 3\r\n\r\nv=0");
}

TEST(Builders, EachSideOfADialogRoutesTheOtherWay) {
    const Request invite = request_from(routed_invite);
    const Uri alice = must(Uri::parse("sip:alice@a"));
    // Both sides are derived from the same exchange: the callee from the request it received, the
    // caller from the response to it. Tag `a` is thus local to the callee and remote to the
    // caller.
    const Dialog callee = must(dialog_from_uas_request(invite, "a", alice));
    const Dialog caller = must(
        dialog_from_uac_response(invite, must(build_response(invite, 200, "a", alice)), must(Uri::parse("sip:bob@b"))));

    // The request goes to the peer's `Contact`, `sip:bob@b`, and not to the address in its `From`.
    // The callee takes the recorded route as it stands, p1 first.
    const Request from_callee = build_in_dialog_request(callee, method::bye, 1);
    EXPECT_EQ(from_callee.uri.to_string(), "sip:bob@b");
    EXPECT_EQ(from_callee.headers.get("To"), "\"Bob\" <sip:bob@h>;tag=b");
    EXPECT_EQ(from_callee.headers.get("Route"), "<sip:p1;lr>, <sip:p2;lr>;x=1, <sip:p3;lr>");
    // An id read from a request is the receiver's view, with the `To` tag as the local one, so it
    // must match the other side's dialog.
    EXPECT_EQ(dialog_id_of(from_callee.headers), caller.id());

    // An ACK carries the number of the INVITE it confirms, here 7. The caller's route is the
    // recorded one reversed, since its nearest proxy, p3, was the last to be recorded.
    const Request from_caller = build_ack(caller, caller.local_cseq);
    EXPECT_EQ(from_caller.headers.get("CSeq"), "7 ACK");
    EXPECT_EQ(from_caller.headers.get("Route"), "<sip:p3;lr>, <sip:p2;lr>;x=1, <sip:p1;lr>");
    EXPECT_EQ(dialog_id_of(from_caller.headers), callee.id());
}

} // namespace
} // namespace tarnvel::sip
