/*
 * Feeds bytes to a `RequestReader` in pieces and looks at what `next` hands back: an error that
 * carries a status, an empty optional while more bytes are needed, or a request. `read_all` turns
 * a whole run into strings, and `cut` splits the same bytes at any size, so that one expectation
 * can be held against many ways of arrival.
 */
#include "base/http/request_reader.h"

#include <gmock/gmock.h>

namespace tarnvel::http {
namespace {

using ::testing::ElementsAre;

const std::string chunked_head = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

/// Each request as "path body", and a refusal as its status.
std::vector<std::string> read_all(const std::vector<std::string>& pieces) {
    RequestReader reader;
    std::vector<std::string> seen;
    for (const std::string& piece : pieces) {
        reader.feed(piece);
        auto next = reader.next();
        // One piece may complete several requests, so `next` is called until it comes back empty
        // before more is fed.
        for (; next && *next; next = reader.next()) {
            const Request& request = (*next)->request;
            seen.push_back(request.path + ' ' + request.body.value_or("too large"));
            // A request without a body value is one whose body was too large; the run ends there,
            // as it does on an error.
            if (!request.body) {
                return seen;
            }
        }
        if (!next) {
            seen.push_back(std::to_string(std::to_underlying(next.error())));
            break;
        }
    }
    return seen;
}

std::vector<std::string> cut(std::string_view bytes, size_t size) {
    std::vector<std::string> pieces;
    // `size` must not be zero, or the loop would not advance. The last piece may be shorter.
    for (size_t at = 0; at < bytes.size(); at += size) {
        pieces.emplace_back(bytes.substr(at, size));
    }
    return pieces;
}

TEST(RequestReader, ReadsTheSameRequestsHoweverTheyAreCut) {
    const std::string bytes = "GET /a?q HTTP/1.1\r\nHost: h\r\n\r\n"
                              "PUT /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" +
                              chunked_head + "1\r\nx\r\n2;n=v\r\nyz\r\n0\r\nT: 1\r\n\r\n" + chunked_head + "0\r\n\r\n";
    // Size 1 splits every line end and chunk size, and the full size delivers all four requests in
    // one feed. The chunks `x` and `yz` join to `xyz`, without the extension `n=v` or the trailer
    // `T`.
    for (size_t size = 1; size <= bytes.size(); ++size) {
        EXPECT_THAT(read_all(cut(bytes, size)), ElementsAre("/a ", "/b abc", "/c xyz", "/c ")) << size;
    }
}

TEST(RequestReader, NoPartOfARequestGrowsWithoutLimit) {
    const std::string filler(max_request_head + 100, 'x');
    // The chunk size is hexadecimal: `200000` is 2097152, and with the byte already read that
    // makes 2097153, the same as the Content-Length case. Both are refused on the announced size,
    // before the bytes arrive.
    for (const auto& [bytes, expected] : std::vector<std::pair<std::string, std::string>>{
             {"GET /" + filler, "431"},
             {"GET / HTTP/1.1\r\nX: " + filler, "431"},
             {chunked_head + "1;" + filler, "431"},
             {chunked_head + "0\r\nX: " + filler + "\r\n\r\n", "431"},
             {chunked_head + "1\r\nx\r\n200000\r\nyyyyy", "/c too large"},
             {"PUT /b HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n", "/b too large"},
         }) {
        for (const size_t size : {size_t{1000}, bytes.size()}) {
            EXPECT_THAT(read_all(cut(bytes, size)), ElementsAre(expected)) << bytes.substr(0, 60) << size;
        }
    }

    // Each piece ends just inside the next field, so that the one before is read at once.
    std::vector<std::string> fields(100, ": " + std::string(1000, 'x') + "\r\nX");
    // Each field is only about 1000 bytes, but together they come to some 99'000, so the limit has
    // to hold for the sum, including fields already read.
    fields.front() = "GET / HTTP/1.1\r\nX";
    EXPECT_THAT(read_all(fields), ElementsAre("431"));
}

TEST(RequestReader, RefusesARequestWithMoreThanOneHost) {
    // Names compare without regard to case, and a second Host is refused even if it repeats the
    // first or is empty. `X-Host` is a different field.
    for (const auto& [fields, expected] : std::vector<std::pair<std::string, std::string>>{
             {"Host: a\r\n", "/ "},
             {"X-Host: a\r\nHost: a\r\n", "/ "},
             {"Host: a\r\nHost: b\r\n", "400"},
             {"Host: a\r\nX: 1\r\nhost: a\r\n", "400"},
             {"Host: a\r\nHOST:\r\n", "400"},
         }) {
        EXPECT_THAT(read_all({"GET / HTTP/1.1\r\n" + fields + "\r\n"}), ElementsAre(expected)) << fields;
    }
}

TEST(RequestReader, AsksOnceForABodyThatTheClientHoldsBack) {
    RequestReader reader;
    reader.feed("PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n");
    // The head is complete but its body is not, so there is no request yet. `take_continue` then
    // answers true a single time, so a caller that polls it sends one interim response.
    EXPECT_FALSE(reader.next().value());
    EXPECT_TRUE(reader.take_continue());
    EXPECT_FALSE(reader.take_continue());
    reader.feed("x");
    EXPECT_EQ(reader.next().value().value().request.body, "x");
}

} // namespace
} // namespace tarnvel::http
