#include "base/async/blocking.h"
#include "base/async/queue.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/http_server.h"
#include "base/testing/sandbox.h"

namespace tarnvel::http {
namespace {

using namespace testing;
using Kind = ClientError::Kind;

Task<Response> echo(Request request) {
    if (request.path == "/throw") {
        throw std::runtime_error("boom");
    }
    if (request.path == "/redirect") {
        co_return Response{.status = Status::found, .headers = {{"location", percent_decode(request.query)}}};
    }
    co_return text(Status::ok, fmt::format("{} {} {} {}", request.method, request.path,
                                           request.headers.get("Authorization").value_or("-"),
                                           request.body ? std::to_string(request.body->size()) : "too large"));
}

ASYNC_TEST(Http, CarriesBodiesFromMemoryAndFromFilesUpToTheLimit) {
    const LoopbackServer server(echo);
    const TempDir dir;
    const auto upload = [&](size_t size) {
        return fetch({.method = "PUT",
                      .url = server.url(),
                      .body = must(File::open(dir.write("body", std::string(size, 'x'))))});
    };
    EXPECT_EQ(must(co_await fetch({.method = "POST", .url = server.url() + "/a%2Fb?c", .body = "four"})).body,
              "POST /a%2Fb - 4");
    EXPECT_EQ(must(co_await upload(max_request_body)).body, "PUT / - 2097152");
    EXPECT_EQ(must(co_await upload(max_request_body + 1)).body, "PUT / - too large");
    EXPECT_EQ(must(co_await fetch({.method = "HEAD", .url = server.url()})).headers.get("Content-Length"), "10");
    EXPECT_EQ(must(co_await fetch({.url = server.url() + "/throw"})).status, 500);
    EXPECT_EQ((co_await fetch({.url = server.url()}, {}, 3)).error().kind, Kind::TooLarge);
}

ASYNC_TEST(Http, ARedirectTakesNoCredentialElsewhereAndNeverLeavesHttp) {
    const LoopbackServer server(echo);
    const LoopbackServer other(echo);
    const auto via = [&](const std::string& target) {
        return fetch(
            {.url = server.url() + "/redirect?" + percent_encode(target), .headers = {{"Authorization", "key"}}});
    };
    EXPECT_EQ(must(co_await via("/here")).body, "GET /here key 0");
    EXPECT_EQ(must(co_await via(other.url() + "/there")).body, "GET /there - 0");
    EXPECT_FALSE(co_await via("file:///etc/passwd"));
    EXPECT_FALSE(co_await fetch({.url = "file:///etc/passwd"}));
    EXPECT_FALSE(co_await fetch({.url = server.url(), .headers = {{"X", "a\r\nInjected: 1"}}}));
}

Task<Result<std::optional<std::string>>> next_piece(Queue<std::string> pieces, Flag abandoned, StopToken stop) {
    auto piece = co_await pieces.pop(stop);
    if (stop.requested()) {
        abandoned.set();
    }
    co_return piece;
}

Task<Response> stream_from(Queue<std::string> pieces, Flag abandoned) {
    co_return Response{.stream = BodyStream{[=](StopToken stop) { return next_piece(pieces, abandoned, stop); }}};
}

ASYNC_TEST(Http, AStreamEndsProperlyOrByStallOrByAbort) {
    const Queue<std::string> pieces;
    const Flag abandoned;
    const LoopbackServer server([&](const Request&) { return stream_from(pieces, abandoned); });

    const StopSource stop;
    auto aborted = must(co_await ResponseStream::open({.url = server.url()}, stop.token()));
    pieces.try_push("one");
    EXPECT_EQ(must(co_await aborted.read()), "one");
    stop.request();
    EXPECT_EQ((co_await aborted.read()).error().kind, Kind::Aborted);
    co_await wait_any(abandoned);

    auto whole = must(co_await ResponseStream::open({.url = server.url()}));
    EXPECT_EQ((co_await fetch({.url = server.url(), .stall_timeout = 20ms})).error().kind, Kind::Timeout);
    pieces.close();
    EXPECT_EQ(must(co_await whole.read()), std::nullopt);
}

ASYNC_TEST(Http, AHundredWaitingTransfersHoldUpNoOtherBlockingWork) {
    const Queue<std::string> pieces;
    const LoopbackServer server([&](const Request&) { return stream_from(pieces, Flag()); });
    std::vector<ResponseStream> waiting;
    while (waiting.size() < 100) {
        waiting.push_back(must(co_await ResponseStream::open({.url = server.url()})));
    }
    EXPECT_TRUE(co_await run_blocking("other work", [] {}));
    // None had to time out to make room.
    pieces.close();
    for (ResponseStream& stream : waiting) {
        EXPECT_TRUE(co_await stream.read_all(0));
    }
}

TEST(Url, QueriesSurviveARoundTrip) {
    const Query query{{"to", "+1 415&x=é"}, {"empty", ""}};
    EXPECT_EQ(encode_query(query), "to=%2B1%20415%26x%3D%C3%A9&empty=");
    EXPECT_EQ(parse_query(encode_query(query)), query);
    EXPECT_EQ(parse_query("a=b+c%&&d"), (Query{{"a", "b c%"}, {"d", ""}}));
    EXPECT_EQ(resolve_url("https://hub.test/a/b", "/c?d"), "https://hub.test/c?d");
}

} // namespace
} // namespace tarnvel::http
