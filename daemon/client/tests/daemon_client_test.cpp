/*
 * Checks the client against loopback servers with canned answers, and the pure translations
 * without any server. Most tests run a table of cases, each with a server of its own, and compare
 * either the value or the error's wording, since that wording is what the user gets to see. The
 * clients here usually set only `base_url`, leaving the token empty and the time limits at their
 * defaults.
 */
#include "base/async/wait.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/http_server.h"
#include "daemon/client/event_stream.h"
#include "daemon/client/operations.h"
#include "daemon/client/share_controls.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace testing;
using ::testing::StartsWith;

// The handler keeps its own copies of the status and body, because the server calls it after this
// function has returned.
http::Handler always(int status, std::string body) {
    return [=](http::Request) -> Task<http::Response> { co_return http::text(http::Status(status), body); };
}

// Folds value and error into one text, so that a table can list both kinds of outcome in a single
// column.
std::string text_of(const Result<std::string>& result) {
    return result.value_or(error_of(result));
}

// The rows cover a body that is trimmed, one that is blank once trimmed, statuses without a known
// phrase, a 401 whose body must not show, and a success that is not JSON.
ASYNC_TEST(DaemonClient, ARefusalBecomesOneSentence) {
    for (const auto& [status, body, error] : std::initializer_list<std::tuple<int, std::string, std::string>>{
             {404, "no such call\n", "Tarnvel Voice returned 404 Not Found: no such call"},
             {500, " \u00a0\n", "Tarnvel Voice returned 500 Internal Server Error"},
             {598, "", "Tarnvel Voice returned 598 <unknown status code>"},
             {599, "", "Tarnvel Voice returned 599 <unknown status code>"},
             {451, "", "Tarnvel Voice returned 451 Unavailable For Legal Reasons"},
             {401, "unseen", "Tarnvel Voice rejected the access token — it may have restarted. Try again."},
             {200, "<html>", "parsing response from Tarnvel Voice: "},
         }) {
        const LoopbackServer server(always(status, body));
        const std::string actual = error_of(co_await get_json({server.url()}, "/"));
        // For the 200 row only the beginning is compared, as the JSON parser's own words follow
        // it.
        EXPECT_EQ(status == 200 ? actual.substr(0, error.size()) : actual, error);
    }
}

ASYNC_TEST(DaemonClient, TheTimeOutCoversABodyThatTricklesButNotTheEventStream) {
    const LoopbackServer server([](http::Request) -> Task<http::Response> {
        co_return http::Response{.stream =
                                     http::BodyStream{[](StopToken stop) -> Task<Result<std::optional<std::string>>> {
                                         // A piece comes about every 10 ms, so the body never
                                         // stalls for long and never ends by itself; only a limit
                                         // on the whole exchange can stop the first request. Once
                                         // the server asks it to stop, the sleep gives false and
                                         // the body ends.
                                         const bool go_on = co_await sleep_for(10ms, stop);
                                         co_return go_on ? std::optional<std::string>("data: 1\n\n") : std::nullopt;
                                     }}};
    });
    const DaemonClient client{.base_url = server.url(), .request_timeout = 100ms};
    EXPECT_THAT(error_of(co_await get_json(client, "/")), ::testing::HasSubstr("timed out"));

    EventStream events = must(co_await open_event_stream(client));
    // Twenty events at 10 ms each take about 200 ms, twice the `request_timeout` of 100 ms, so the
    // loop passes only if that limit was lifted for the stream.
    for (int count = 0; count < 20; ++count) {
        EXPECT_TRUE(must(co_await events.next()));
    }
}

ASYNC_TEST(DaemonClient, DialsFromTheAccountAskedForOrTheOnlyConnectedOne) {
    struct Case {
        std::string accounts;
        std::optional<std::string> asked;
        std::string outcome;
    };
    // The bare 7 shows that an element which is not an object is skipped without spoiling the
    // search.
    const std::string mixed = R"([7, {"id":"a","state":"failed"}, {"id":"b","state":"registered"}])";
    // Asking for "a" succeeds although its state is "failed", while an empty id is refused and
    // does not fall back to the connected account. A lone object in place of an array counts as no
    // accounts at all.
    for (const auto& [accounts, asked, outcome] : std::initializer_list<Case>{
             {mixed, std::nullopt, "b"},
             {mixed, "a", "a"},
             {mixed, "A", "no SIP account with id A"},
             {mixed, "", "no SIP account with id "},
             {R"([{"id":"a","state":"connecting"}])", std::nullopt, "no connected SIP account"},
             {R"({"id":"a","state":"registered"})", std::nullopt, "no connected SIP account"},
             {R"([{"state":"registered"}, {"state":"registered"}])", std::nullopt, "more than one account"},
             {R"([{"id":1,"state":"registered"}])", std::nullopt, "account is missing an id"},
         }) {
        const LoopbackServer server(always(200, accounts));
        EXPECT_THAT(text_of(co_await pick_dial_account({server.url()}, asked)), StartsWith(outcome)) << accounts;
    }
}

ASYNC_TEST(DaemonClient, ADialAnswerMustNameTheCall) {
    // The first body is JSON whose id is a number and not a string; the second is not JSON, so it
    // fails one step earlier.
    for (const auto& [body, error] :
         {std::pair{R"({"id":7})", "dial response missing call id"}, {"ok", "parsing dial response: "}}) {
        const LoopbackServer server(always(200, body));
        EXPECT_THAT(error_of(co_await post_dial({server.url()}, "12", "a")), StartsWith(error));
    }
}

TEST(DaemonClient, NoCallIdLeadsToAnotherRoute) {
    // The slash, question mark, hash and percent sign are all escaped, so the id stays one segment
    // between "/calls/" and "/share".
    EXPECT_EQ(must(call_request({"http://d"}, "GET", "../a?b#%", "share")).url,
              "http://d/calls/..%2Fa%3Fb%23%25/share");
    EXPECT_EQ(error_of(call_request({"http://d"}, "GET", "..", "share")), "'..' is not a call id");
}

TEST(ShareControls, WordsBecomeMembersAndAnythingElseIsRefused) {
    // A null adds nothing, whereas `false` is refused and shown as its JSON text. "Masked" fails
    // because case counts. The expected members stand in table order.
    for (const auto& [arguments, outcome] : {
             std::pair{R"({"audio":null})", "{}"},
             {R"({"identity":"hidden","transcript":"show","audio":"hide","download":"deny"})",
              R"({"party_masking":"full","show_transcript":true,"show_audio":false,"allow_download":false})"},
             {R"({"identity":"shown","plays":"you"})",
              R"({"party_masking":"none","default_mute_local":false,"default_mute_remote":true})"},
             {R"({"identity":"Masked"})", "identity must be 'hidden', 'masked', or 'shown', got 'Masked'"},
             {R"({"audio":false})", "audio must be 'show' or 'hide', got 'false'"},
         }) {
        const auto members = share_control_members(must(Json::parse(arguments)));
        EXPECT_EQ(members ? members->dump() : error_of(members), outcome);
    }
}

} // namespace
} // namespace tarnvel::daemon
