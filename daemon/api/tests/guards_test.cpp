/*
 * Tests the two checks a request passes before a handler: the Host and Origin guard, and the
 * bearer token guard. Requests are built as bytes and parsed by the real reader, so odd header
 * bytes arrive as they would from a client. A guard answers with a response to refuse and with
 * nothing to let through, and refusal() reduces that to a comparable value. The last test covers
 * the throttled log the guards share.
 */
#include "base/async/wait.h"
#include "base/http/request_reader.h"
#include "base/testing/async.h"
#include "base/testing/log_capture.h"
#include "daemon/api/guards.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using Refusal = std::optional<std::string_view>;

/// The reason of a 403, "401" for a missing token, nothing when the request passes.
Refusal refusal(const std::optional<Response>& answer) {
    // For a 403 the returned view points into the answer's body, so it must be used while the
    // answer lives. The comparisons below do so within one expression.
    if (!answer) {
        return std::nullopt;
    }
    return answer->status == Status::unauthorized ? "401" : std::string_view(answer->body);
}

/// The request as the server reads it off the wire.
http::Request request(const std::vector<http::Headers::Field>& headers, const std::string& path = "/health") {
    std::string bytes = "GET " + path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
        bytes += name + ": " + value + "\r\n";
    }
    http::RequestReader reader;
    // The added blank line ends the header block; without it the reader would still be waiting for
    // more headers.
    reader.feed(bytes + "\r\n");
    return reader.next().value().value().request;
}

TEST(AllowedHosts, NameTheLoopbackByNumberAndNameThenTheBoundAddressOnce) {
    using Hosts = std::vector<std::string>;
    for (const auto& [address, hosts] : {
             std::pair{"127.0.0.1:7421", Hosts{"127.0.0.1:7421", "localhost:7421"}},
             {"[::1]:7421", Hosts{"127.0.0.1:7421", "localhost:7421", "[::1]:7421"}},
             {"0.0.0.0:8080", Hosts{"127.0.0.1:8080", "localhost:8080", "0.0.0.0:8080"}},
         }) {
        EXPECT_EQ(build_allowed_hosts(address), hosts) << address;
    }
}

TEST(HostOriginGuard, TakesTheDaemonsOwnHostAndTheOriginsOfTheAppFilesAndLocalPages) {
    const auto allowed = build_allowed_hosts("127.0.0.1:7421");
    const std::string_view disallowed = "disallowed Origin";
    for (const auto& [host, origin, refused] : std::initializer_list<std::tuple<std::string, std::string, Refusal>>{
             {"localhost:7421", "", std::nullopt},
             {"", "", "missing Host header"},
             {"localhost:7421\xe9", "", "missing Host header"},
             {"localhost", "", "disallowed Host"},
             {"LOCALHOST:7421", "", "disallowed Host"},
             {"localhost:7421 ", "", "disallowed Host"},
             {"127.0.0.1:7422", "NULL", "disallowed Host"},
             {"127.0.0.1:7421", "null", std::nullopt},
             {"127.0.0.1:7421", "NULL", disallowed},
             {"127.0.0.1:7421", "nul", disallowed},
             {"127.0.0.1:7421", "file://", std::nullopt},
             {"127.0.0.1:7421", "file:///home/ann/page.html", std::nullopt},
             {"127.0.0.1:7421", "file:/", disallowed},
             {"127.0.0.1:7421", "app://tarnvel", std::nullopt},
             {"127.0.0.1:7421", "app://tarnvel.example", std::nullopt},
             {"127.0.0.1:7421", "app://tarnve", disallowed},
             {"127.0.0.1:7421", "http://localhost", std::nullopt},
             {"127.0.0.1:7421", "http://localhost:", std::nullopt},
             {"127.0.0.1:7421", "http://127.0.0.1:5173", std::nullopt},
             {"127.0.0.1:7421", "https://localhost", disallowed},
             {"127.0.0.1:7421", "http://localhost.evil.test", disallowed},
             {"127.0.0.1:7421", "HTTP://LOCALHOST", disallowed},
             {"127.0.0.1:7421", "http://127.0.0.10", disallowed},
             {"127.0.0.1:7421", "http://localhos", disallowed},
             // A byte that no header may carry refuses the Origin rather than hiding it.
             {"127.0.0.1:7421", "http://localhost:\xe9", disallowed},
             {"127.0.0.1:7421", "\xe9", disallowed},
         }) {
        std::vector<http::Headers::Field> headers;
        if (!host.empty()) {
            headers.emplace_back("Host", host);
        }
        if (!origin.empty()) {
            headers.emplace_back("Origin", origin);
        }
        ThrottledLog log;
        EXPECT_EQ(refusal(host_origin_guard(request(headers), allowed, log)), refused) << host << " " << origin;
    }
}

TEST(AuthGuard, TakesTheTokenExactlyAfterBearerAndOneBlank) {
    // All characters are the same, so a shortened token differs from the real one only in its
    // length.
    const std::string token(43, 't');
    ThrottledLog log;
    // The lower-case header name must be accepted; the scheme "bearer" in lower case, below, must
    // not.
    EXPECT_EQ(refusal(auth_guard(request({{"authorization", "Bearer " + token}}), token, log)), std::nullopt);
    // One value keeps the right length but ends in a byte no token has, so a length check alone
    // would not refuse it.
    for (const std::string& value : std::initializer_list<std::string>{
             "bearer " + token, "Bearer  " + token, "Bearer " + token + " ", "Bearer " + token + "\t",
             "Bearer " + token.substr(1), "Bearer " + token.substr(1) + "\xe9", "Bearer", token, std::string()}) {
        EXPECT_EQ(refusal(auth_guard(request({{"Authorization", value}}), token, log)), "401") << value;
    }
    EXPECT_EQ(refusal(auth_guard(request({}), token, log)), "401");
}

SIMULATED_TEST(Guards, LogEachKindOfRefusalOnceAMinuteQuotingAFewHundredBytes) {
    using ::testing::HasSubstr;
    const testing::LogCapture log;
    ThrottledLog refusals;
    const auto allowed = build_allowed_hosts("127.0.0.1:7421");
    const std::string token(43, 't');
    // Far longer than an excerpt, so that a guard logging a client's text in full would break the
    // size limit below.
    const std::string chosen(8192, 'x');
    const std::string path = "/" + chosen;
    const auto refuse_each_kind = [&] {
        // The three header sets reach, in order, the missing Host, the disallowed Host and the
        // disallowed Origin. With the missing token after them, one round makes four kinds of
        // refusal.
        for (const auto& headers : std::initializer_list<std::vector<http::Headers::Field>>{
                 {}, {{"Host", chosen}}, {{"Host", "localhost:7421"}, {"Origin", chosen}}}) {
            EXPECT_TRUE(host_origin_guard(request(headers, path), allowed, refusals));
        }
        EXPECT_TRUE(auth_guard(request({{"Host", "localhost:7421"}}, path), token, refusals));
    };
    // Nothing in the loop waits, so the simulated clock stands still and all thousand rounds fall
    // within the same minute.
    for (int i = 0; i < 1000; ++i) {
        refuse_each_kind();
    }
    // The leading slash is part of the excerpt, so only max_excerpt_bytes - 1 of the chosen
    // characters follow it.
    const std::string cut = "/" + chosen.substr(0, max_excerpt_bytes - 1) + "…";
    for (const std::string_view reason : {"missing Host header", "disallowed Host", "disallowed Origin"}) {
        EXPECT_EQ(log.count(fmt::format("rejected request: {}", reason)), 1) << reason;
    }
    EXPECT_THAT(log.text(), HasSubstr("rejected unauthenticated API request path=" + cut + " not_logged=0\n"));
    EXPECT_LT(log.text().size(), 4 * 1024);

    // Once the minute is over each kind is logged again. Of the 1000 earlier refusals one was
    // logged, so the new line reports the other 999 as not logged.
    co_await sleep_for(1min, {});
    refuse_each_kind();
    EXPECT_EQ(log.count("rejected unauthenticated API request"), 2);
    EXPECT_THAT(log.text(), AllOf(HasSubstr(fmt::format(R"(host=Some("{}…") origin=None not_logged=999)",
                                                        chosen.substr(0, max_excerpt_bytes))),
                                  HasSubstr(" path=" + cut + " not_logged=999\n")));
}

} // namespace
} // namespace tarnvel::daemon
