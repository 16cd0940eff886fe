/*
 * Tests the HTTP client, the server and the URL helpers over loopback sockets. The client tests
 * fetch from a LoopbackServer whose handlers echo the request or stream pieces that the test
 * controls. The tests named HttpServer go through Served instead, which runs the server on the
 * test's own strand and talks to it over raw sockets, so that half-sent requests and simulated
 * time can be checked. There the order of the connects matters, as each returns only after the
 * server has had time to react.
 */
#include "base/async/blocking.h"
#include "base/async/queue.h"
#include "base/async/task_group.h"
#include "base/async/wait.h"
#include "base/environment.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/http_server.h"
#include "base/testing/log_capture.h"
#include "base/testing/sandbox.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace tarnvel::http {
namespace {

using namespace testing;
using Kind = ClientError::Kind;

// The answer spells out what the server made of the request: method, path, authorization and body
// size. A dash stands for no authorization, and "too large" for a body that was not handed to the
// handler.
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
    // The escaped slash stays escaped in the path, and the query is kept out of it.
    EXPECT_EQ(must(co_await fetch({.method = "POST", .url = server.url() + "/a%2Fb?c", .body = "four"})).body,
              "POST /a%2Fb - 4");
    // The limit itself, 2 MiB, still passes. With one byte more the handler is still called, but
    // without a body.
    EXPECT_EQ(must(co_await upload(max_request_body)).body, "PUT / - 2097152");
    EXPECT_EQ(must(co_await upload(max_request_body + 1)).body, "PUT / - too large");
    // "HEAD / - 0" has 10 characters: the length is told although the answer to a HEAD carries no
    // body.
    EXPECT_EQ(must(co_await fetch({.method = "HEAD", .url = server.url()})).headers.get("Content-Length"), "10");
    EXPECT_EQ(must(co_await fetch({.url = server.url() + "/throw"})).status, 500);
    // "GET / - 0" has 9 bytes, over the limit of 3 given here.
    EXPECT_EQ((co_await fetch({.url = server.url()}, {}, 3)).error().kind, Kind::TooLarge);
}

ASYNC_TEST(Http, ARedirectTakesNoCredentialElsewhereAndNeverLeavesHttp) {
    const LoopbackServer server(echo);
    const LoopbackServer other(echo);
    // The target travels percent-encoded in the query, and echo decodes it into the location
    // header.
    const auto via = [&](const std::string& target) {
        return fetch(
            {.url = server.url() + "/redirect?" + percent_encode(target), .headers = {{"Authorization", "key"}}});
    };
    EXPECT_EQ(must(co_await via("/here")).body, "GET /here key 0");
    // The other server differs only in its port, and that is enough for the key to be left behind.
    EXPECT_EQ(must(co_await via(other.url() + "/there")).body, "GET /there - 0");
    EXPECT_FALSE(co_await via("file:///etc/passwd"));
    EXPECT_FALSE(co_await fetch({.url = "file:///etc/passwd"}));
    // The line break in the value would start a header of its own, so the whole request must fail.
    EXPECT_FALSE(co_await fetch({.url = server.url(), .headers = {{"X", "a\r\nInjected: 1"}}}));
}

ASYNC_TEST(Http, ARequestForOneUserGoesOnlyWhereTheFarEndIsTheirsAndWhereItIsSentTo) {
    const LoopbackServer server(echo);
    // Keeps the colon, ready to follow a host name; the message below needs the bare number and
    // drops it.
    const std::string port = server.url().substr(server.url().rfind(':'));
    const auto to = [&](std::optional<uint32_t> owner, std::string_view address = "127.0.0.1") {
        // The URL names localhost, but the connection goes to the address given separately.
        return fetch({.url = "http://localhost" + port,
                      .headers = {{"Authorization", "key"}},
                      .connect_address = asio::ip::make_address(address),
                      .socket_owner = owner});
    };
    // The second request takes the first one's connection, whose other end is asked about again.
    EXPECT_EQ(must(co_await to(::geteuid())).body, "GET / key 0");
    EXPECT_EQ(must(co_await to(::geteuid())).body, "GET / key 0");
    // The server runs as this user, so asking for any other owner must fail, even after
    // connections that were accepted.
    const auto refused = co_await to(::geteuid() + 1);
    EXPECT_EQ(refused.error().kind, Kind::Unconfirmed);
    EXPECT_EQ(refused.error().message(), fmt::format("the listener at 127.0.0.1 port {} is not yours: it belongs to {}",
                                                     port.substr(1), user_name(::geteuid())));
    EXPECT_EQ(must(co_await to(std::nullopt)).body, "GET / key 0");
    // The server is at 127.0.0.1. A request sent to ::1 must fail there and not fall back to
    // another address of localhost.
    EXPECT_EQ((co_await to(::geteuid(), "::1")).error().kind, Kind::Connect);
}

Task<Result<std::optional<std::string>>> next_piece(Queue<std::string> pieces, Flag abandoned, StopToken stop) {
    auto piece = co_await pieces.pop(stop);
    if (stop.requested()) {
        // Lets the test see that the server has stopped asking for pieces, not only that the
        // client has gone.
        abandoned.set();
    }
    co_return piece;
}

Task<Response> stream_from(Queue<std::string> pieces, Flag abandoned) {
    // The lambda keeps copies, because it is called after this coroutine and its parameters are
    // gone.
    co_return Response{.stream = BodyStream{[=](StopToken stop) { return next_piece(pieces, abandoned, stop); }}};
}

ASYNC_TEST(Http, AStreamEndsProperlyOrByStallOrByAbort) {
    const Queue<std::string> pieces;
    const Flag abandoned;
    const LoopbackServer server([&](const Request&) { return stream_from(pieces, abandoned); });

    const StopSource stop;
    auto aborted = must(co_await ResponseStream::open({.url = server.url()}, stop.token()));
    // One piece is read before the stop, so the abort hits a stream that is already under way.
    pieces.try_push("one");
    EXPECT_EQ(must(co_await aborted.read()), "one");
    stop.request();
    EXPECT_EQ((co_await aborted.read()).error().kind, Kind::Aborted);
    // Would wait without end if the server did not notice that its client had left.
    co_await wait_any(abandoned);

    // Stays open while the next two requests time out, each in its own way: a fetch without
    // progress, and a single read with a deadline.
    auto whole = must(co_await ResponseStream::open({.url = server.url()}));
    EXPECT_EQ((co_await fetch({.url = server.url(), .stall_timeout = 20ms})).error().kind, Kind::Timeout);
    auto late = must(co_await ResponseStream::open({.url = server.url()}));
    EXPECT_EQ((co_await late.read(now() + 20ms)).error().kind, Kind::Timeout);
    // No piece was pushed for these streams. Closing the queue ends the one still open, and a
    // proper end reads as an empty piece, not as an error.
    pieces.close();
    EXPECT_EQ(must(co_await whole.read()), std::nullopt);
}

/// A byte every 10 ms, 30 in all.
Task<Response> trickle(Request) {
    // Each piece comes from a new call, so the count is shared between the calls instead of living
    // in one of them.
    auto sent = std::make_shared<int>(0);
    co_return Response{.stream = BodyStream{[sent](StopToken stop) -> Task<Result<std::optional<std::string>>> {
                           // Counts first: calls 1 to 30 each send a byte, and call 31 ends the
                           // stream.
                           if (++*sent > 30) {
                               co_return std::nullopt;
                           }
                           co_await sleep_for(10ms, stop);
                           co_return "x";
                       }}};
}

// The whole answer takes at least 300 ms. That is longer than the stall timeout of 200 ms, which
// starts again with each byte, and longer than the total timeout of 100 ms, which nothing extends.
ASYNC_TEST(Http, AnAnswerThatMovesOutlastsTheStallTimeoutButNotTheWholeAnswersDeadline) {
    const LoopbackServer server(trickle);
    EXPECT_EQ(must(co_await fetch({.url = server.url(), .stall_timeout = 200ms})).body, std::string(30, 'x'));
    EXPECT_EQ((co_await fetch({.url = server.url(), .total_timeout = 100ms})).error().kind, Kind::Timeout);
}

// A hundred answers are open with no piece to read. If each waiting transfer kept a thread of the
// blocking work busy, the job below could not get its turn.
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

/// A server on the test's own strand, under the simulated clock, and its clients' raw sockets.
class Served {
public:
    Served(Executor executor, Handler handler, Admission admission = {}, ServerLimits limits = {})
        : tasks_(std::move(executor)),
          handler_(std::move(handler)),
          admission_(std::move(admission)),
          limits_(limits) {}
    // A destructor cannot await, so it only asks the server to end. The tests await stop() as
    // their last step, which also joins it.
    ~Served() { tasks_.request_stop(); }

    Task<> start() {
        // Port 0 lets the kernel choose a free port. The endpoint must be read before the listener
        // is moved into the server, as the clients connect to it.
        Listener listener = must(co_await listen("127.0.0.1:0"));
        endpoint_ = listener.local_endpoint();
        tasks_.spawn("server", serve(std::move(listener), handler_, tasks_.stop_token(), admission_, limits_));
        co_await settle();
    }

    Task<> stop() { return tasks_.stop_and_join(); }

    /// Connected, once the server has seen it.
    Task<asio::ip::tcp::socket> connect(std::string_view bytes = "") const {
        asio::ip::tcp::socket socket(tasks_.executor());
        co_await socket.async_connect(endpoint_, use_task);
        // Done once every byte is handed to the kernel, so a large request may wait here until the
        // server reads.
        co_await asio::async_write(socket, asio::buffer(bytes), use_task);
        co_await settle();
        co_return socket;
    }

    /// Until the peer closes, or the text has come.
    static Task<std::string> read(asio::ip::tcp::socket& socket, std::string_view until = {}) {
        std::string bytes;
        std::array<char, 4096> piece{};
        // The text must be the last thing received so far, not just somewhere in it. Without a
        // text only the end of the connection stops the loop.
        while (until.empty() || !bytes.ends_with(until)) {
            const auto [error, size] = co_await socket.async_read_some(asio::buffer(piece), use_task);
            bytes.append(piece.data(), size);
            if (error) {
                break;
            }
        }
        co_return bytes;
    }

    /// Lets everything that can run, run: under the simulated clock no time passes until all is quiet.
    static Task<> settle() { co_await sleep_for(1ms, {}); }

private:
    TaskGroup tasks_;
    Handler handler_;
    Admission admission_;
    ServerLimits limits_;
    asio::ip::tcp::endpoint endpoint_;
};

constexpr std::string_view request_for_ok = "GET /ok HTTP/1.1\r\n\r\n";

Task<Response> ok(Request) {
    co_return text(Status::ok, "ok");
}

SIMULATED_TEST(HttpServer, ClosesAConnectionWhoseRequestIsLateOrThatIdlesTooLong) {
    Served server(co_await asio::this_coro::executor, ok);
    co_await server.start();
    // Each row gives what is sent, whether it holds a whole request that is answered first, and
    // when the server should close. An unfinished request gets 10 s, also when it follows an
    // answered one, and a connection that merely idles after an answer gets 60 s.
    for (const auto& [sent, first, closed_after] : std::initializer_list<std::tuple<std::string, bool, Duration>>{
             {"", false, 10s},
             {"GET /ok HTTP/1.1\r\nHost: lo", false, 10s},
             {"PUT /ok HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf", false, 10s},
             {"PUT /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n", false, 10s},
             {std::string(request_for_ok), true, 60s},
             {std::string(request_for_ok) + "GET /ok HTTP/1.1\r\n", true, 10s},
             {std::string(request_for_ok) + "PUT /ok HTTP/1.1\r\nContent-Length: 1\r\n\r\n", true, 10s},
         }) {
        const Instant start = now();
        auto client = co_await server.connect(sent);
        if (first) {
            EXPECT_TRUE((co_await Served::read(client, "ok")).starts_with("HTTP/1.1 200 OK")) << sent;
        }
        // Reads on until the close: the unfinished part must not earn another "ok".
        EXPECT_FALSE((co_await Served::read(client)).ends_with("ok")) << sent;
        EXPECT_GE(now() - start, closed_after) << sent;
        // The clock starts before the connect, whose settling takes time of its own, so up to a
        // second more is allowed.
        EXPECT_LT(now() - start, closed_after + 1s) << sent;
    }
    co_await server.stop();
}

SIMULATED_TEST(HttpServer, MakesRoomByDroppingTheLongestWaitingButNeverAnAdmittedRequest) {
    const Flag release;
    const auto hold = [release](Request request) -> Task<Response> {
        if (request.path == "/hold") {
            co_await wait_any(release);
        }
        co_return text(Status::ok, "ok");
    };
    // Admission works by exception: an answer turns the request down, and no answer lets it
    // through to the handler.
    const auto refuse_no = [](const Request& request) {
        return request.path == "/no" ? std::optional(text(Status::unauthorized, "")) : std::nullopt;
    };
    Served server(co_await asio::this_coro::executor, hold, refuse_no, {.connections = 3});
    co_await server.start();
    // A time-out would come only after seconds.
    const auto dropped_at_once = [](asio::ip::tcp::socket& socket) -> Task<bool> {
        const Instant start = now();
        const bool ended = (co_await Served::read(socket)).empty();
        co_return ended&& now() - start < 1s;
    };
    const std::string request_to_hold = "GET /hold HTTP/1.1\r\n\r\n";
    // Fills the three places together with older and newer. The fourth connection then needs room,
    // and of the two without a request, older has waited longest.
    auto held = co_await server.connect(request_to_hold);
    auto older = co_await server.connect();
    auto newer = co_await server.connect();
    // The announced 100 bytes are never sent, so the 401 must come from the head alone.
    auto refused = co_await server.connect("GET /no HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
    EXPECT_TRUE(co_await dropped_at_once(older));
    EXPECT_TRUE((co_await Served::read(refused, "\r\n\r\n")).starts_with("HTTP/1.1 401"));

    auto newest = co_await server.connect();
    EXPECT_TRUE(co_await dropped_at_once(refused));
    // This request and the next take the places of idle connections, until all three places have a
    // request in progress.
    auto also_held = co_await server.connect(request_to_hold);
    EXPECT_TRUE(co_await dropped_at_once(newer));
    auto held_too = co_await server.connect(request_to_hold);
    EXPECT_TRUE(co_await dropped_at_once(newest));

    // With every place taken by a request in progress, a newcomer finds none, and the log hears of it once.
    const LogCapture log;
    for (int i = 0; i < 3; ++i) {
        auto turned_away = co_await server.connect(request_for_ok);
        EXPECT_TRUE(co_await dropped_at_once(turned_away));
    }
    EXPECT_EQ(log.count("no room for another connection: every one has a request in progress"), 1);
    // Only now can the three requests finish. That each gets its answer shows that none was
    // dropped to make room.
    release.set();
    for (auto* client : {&held, &also_held, &held_too}) {
        EXPECT_TRUE((co_await Served::read(*client, "ok")).starts_with("HTTP/1.1 200 OK"));
    }
    co_await server.stop();
}

SIMULATED_TEST(HttpServer, ReadsABodyOnlyAfterItsHeadIsAdmittedAndOnlySoManyAtOnce) {
    size_t reading = 0;
    size_t most_reading = 0;
    const auto count = [&](Request request) -> Task<Response> {
        // Counts the handlers at work and keeps the peak. Plain numbers will do, because the
        // server runs on the test's own strand.
        most_reading = std::max(most_reading, ++reading);
        // Keeps the handler at work for a while, so that others would overlap with it if they were
        // let in.
        co_await sleep_for(1s, {});
        --reading;
        co_return text(Status::ok, std::to_string(request.body.value_or("").size()));
    };
    const auto want_key = [](const Request& request) {
        return request.headers.get("X-Key") ? std::nullopt : std::optional(text(Status::unauthorized, "no"));
    };
    // Room for two bodies of the largest size, so the five large uploads below cannot all be taken
    // in at once.
    Served server(co_await asio::this_coro::executor, count, want_key, {.bodies_in_flight = 2 * max_request_body});
    co_await server.start();
    // A client that expects 100-continue holds its body back. Without the key it gets the refusal
    // straight away, and with it the go-ahead, and neither needs to send its 4 bytes.
    for (const auto& [key, answer] : {std::pair{"", "HTTP/1.1 401 Unauthorized"}, {"X-Key: 1\r\n", "HTTP/1.1 100 "}}) {
        auto client = co_await server.connect(
            fmt::format("PUT / HTTP/1.1\r\n{}Expect: 100-continue\r\nContent-Length: 4\r\n\r\n", key));
        EXPECT_TRUE((co_await Served::read(client, "\r\n\r\n")).starts_with(answer)) << key;
    }

    const std::string large = fmt::format("PUT / HTTP/1.1\r\nX-Key: 1\r\nContent-Length: {}\r\n\r\n{}",
                                          max_request_body, std::string(max_request_body, 'x'));
    std::vector<asio::ip::tcp::socket> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(co_await server.connect(large));
    }
    for (auto& client : clients) {
        EXPECT_TRUE((co_await Served::read(client, std::to_string(max_request_body))).starts_with("HTTP/1.1 200"));
    }
    // Exactly two: more would break the limit, and one would mean that the room for a second body
    // went unused.
    EXPECT_EQ(most_reading, 2);
    co_await server.stop();
}

TEST(Url, QueriesSurviveARoundTrip) {
    const Query query{{"to", "+1 415&x=é"}, {"empty", ""}};
    // A space is written as %20 and a real plus as %2B, and é becomes its two UTF-8 bytes, C3 and
    // A9.
    EXPECT_EQ(encode_query(query), "to=%2B1%20415%26x%3D%C3%A9&empty=");
    EXPECT_EQ(parse_query(encode_query(query)), query);
    // Reading is more lenient than writing: a plus counts as a space, a stray % is kept, the gap
    // between two & is skipped, and a name without = gets an empty value.
    EXPECT_EQ(parse_query("a=b+c%&&d"), (Query{{"a", "b c%"}, {"d", ""}}));
    // A target that starts with a slash replaces the whole path, so nothing of /a/b is left.
    EXPECT_EQ(resolve_url("https://hub.test/a/b", "/c?d"), "https://hub.test/c?d");
}

} // namespace
} // namespace tarnvel::http
