#include "base/async/queue.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/http_server.h"
#include "base/testing/sandbox.h"
#include "platform-client/client.h"
#include "platform-client/flows.h"
#include "platform-client/heartbeat.h"
#include "platform-client/me.h"
#include "platform-client/sharing.h"
#include "platform-client/sync.h"

#include <gmock/gmock.h>

namespace tarnvel::platform {
namespace {

using http::Status;
using testing::error_of;
using testing::must;

Task<std::string> read_whole(BytesAnswer answer) {
    std::string bytes;
    while (const auto piece = must(co_await answer.read())) {
        bytes += *piece;
    }
    co_return bytes;
}

struct Client : ::testing::Test {
    void will_answer(Status status, std::string body) const { answers.try_push(http::text(status, std::move(body))); }
    http::Request received() const { return must(requests.try_pop()); }

    Queue<http::Response> answers;
    Queue<http::Request> requests;
    testing::LoopbackServer server{[this](http::Request request) -> Task<http::Response> {
        requests.try_push(std::move(request));
        co_return must(answers.try_pop());
    }};
    PlatformClient client{server.url() + "//", "s3cret-token"};
};

ASYNC_TEST_F(Client, FailuresSayWhatHappenedAndNeverQuoteTheToken) {
    const std::string url = server.url() + "/api/me";
    const std::string filler(499, 'x');
    const std::tuple<Status, std::string, std::string> cases[] = {
        {Status::unauthorized, "s3cret-token expired", "unauthorized (401) from " + url + ": [redacted] expired"},
        {Status::bad_gateway, filler + "é and more", "HTTP 502 from " + url + ": " + filler},
        {Status::forbidden, filler + "s3cret-token", "HTTP 403 from " + url + ": " + filler + "["},
        {Status::not_found, "\xff", "HTTP 404 from " + url + ": \uFFFD"},
        {Status::ok, "{}", "decoding response from " + url + ": missing field `id` at line 1 column 2"},
    };
    for (const auto& [status, body, message] : cases) {
        will_answer(status, body);
        EXPECT_EQ(error_of(co_await fetch_me(client, {})), message);
    }

    will_answer(Status::ok, R"("s3cret-token")");
    EXPECT_THAT(error_of(co_await fetch_me(client, {})), ::testing::HasSubstr(R"(string "[redacted]")"));
}

ASYNC_TEST_F(Client, RefusesWhatWouldMisdirectARequest) {
    const PlatformClient schemeless(server.url().substr(std::string_view("http://").size()), "token");
    EXPECT_EQ(error_of(co_await fetch_me(schemeless, {})),
              "network error: the platform URL must start with https:// or http://");
    EXPECT_EQ(error_of(co_await revoke_recording_share(client, "", {})),
              "bad request: recording_source_id must not be empty");
    EXPECT_EQ(error_of(co_await download_flow_asset(client, "flow", 1, "..", {})),
              R"(bad request: asset_ref must not be "..")");
    EXPECT_EQ(error_of(co_await post_signed_install_heartbeat(server.url(), {.private_key = "abcd"}, {}, {})),
              "bad request: decoding release private key: expected 64 hexadecimal characters");
    EXPECT_EQ(requests.size(), 0);

    will_answer(Status::ok, "audio");
    EXPECT_EQ(co_await read_whole(must(co_await download_flow_asset(client, "a/b", 3, "../x?y", {}))), "audio");
    EXPECT_EQ(received().path, "/api/voice/flows/a%2Fb/versions/3/assets/..%2Fx%3Fy/bytes");
}

ASYNC_TEST_F(Client, AFilesBytesMayBeLargerThanAnyOtherAnswer) {
    const std::string clip = std::string(40 << 20, 'a') + "end";
    will_answer(Status::ok, clip);
    EXPECT_TRUE(co_await read_whole(must(co_await download_flow_asset(client, "flow", 1, "clip.wav", {}))) == clip);
    will_answer(Status::ok, clip);
    EXPECT_EQ(error_of(co_await list_flow_assets(client, "flow", 1, {})),
              "network error: the answer is larger than 33554432 bytes");
}

ASYNC_TEST_F(Client, ARedirectIsAFailureAndNothingGoesWhereItPoints) {
    const std::string url = server.url() + "/api/voice/calls/sync";
    for (const int status : {301, 302, 303, 307, 308}) {
        answers.try_push(http::Response{.status = static_cast<Status>(status),
                                        .headers = {{"Location", server.url() + "/elsewhere"}},
                                        .body = R"({"accepted":1,"skipped":0})"});
        EXPECT_EQ(error_of(co_await sync_items(client, std::vector{CallSyncItem{}}, {})),
                  fmt::format(R"(HTTP {} from {}: {{"accepted":1,"skipped":0}})", status, url));
        EXPECT_EQ(received().path, "/api/voice/calls/sync");
        EXPECT_EQ(requests.size(), 0) << status;
    }
}

ASYNC_TEST_F(Client, UploadsLeaveOutWhatIsAbsent) {
    const std::string nil = Uuid().to_string();
    CallSyncItem call{.direction = "inbound",
                      .party = "",
                      .ring_at = "r",
                      .end_at = "e",
                      .disposition = "missed",
                      .end_reason = "missed"};
    will_answer(Status::ok, R"({"accepted":1,"skipped":0,"other":true})");
    EXPECT_EQ(must(co_await sync_items(client, std::vector{call}, {})).accepted, 1);

    const http::Request request = received();
    EXPECT_EQ(request.method + " " + request.path, "POST /api/voice/calls/sync");
    EXPECT_EQ(request.headers.get("Authorization"), "Bearer s3cret-token");
    EXPECT_EQ(request.headers.get("User-Agent"), "tarnvel-platform-client/0.0.22");
    EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"items":[{"sourceId":")" + nil + R"(","accountId":")" + nil +
                                R"(","direction":"inbound","party":"","ringAt":"r","endAt":"e",)"
                                R"("disposition":"missed","endReason":"missed","schemaVersion":1}]})");

    call.flow_steps.push_back({.at_ms = 0, .kind = "hours", .open = false});
    EXPECT_EQ(Json(call)["flowSteps"].dump(), R"([{"atMs":0,"kind":"hours","open":false}])");
}

ASYNC_TEST_F(Client, SendsARecordingFromItsFile) {
    const Uuid id = Uuid::random();
    will_answer(Status::ok,
                R"({"accepted":1,"skipped":0,"items":[{"sourceId":"a","r2Key":"k","bytesUploaded":true}]})");
    const auto announced = must(co_await sync_items(client, std::vector{VoiceRecordingSyncInput{id}}, {}));
    EXPECT_TRUE(announced.items.at(0).bytes_uploaded);
    EXPECT_EQ(received().path, "/api/voice/recordings/sync");
    // Without a place for the audio the platform holds nothing, whatever else it says.
    for (const std::string_view key : {R"("r2Key":null,)", ""}) {
        will_answer(
            Status::ok,
            fmt::format(R"({{"accepted":1,"skipped":0,"items":[{{"sourceId":"a",{}"bytesUploaded":true}}]}})", key));
        EXPECT_THAT(error_of(co_await sync_items(client, std::vector{VoiceRecordingSyncInput{id}}, {})),
                    ::testing::StartsWith("decoding response from " + server.url() + "/api/voice/recordings/sync: "));
        received();
    }

    const testing::TempDir folder;
    const std::string audio = std::string(300'000, '\0') + "end";
    will_answer(Status::no_content, "");
    must(co_await upload_recording_bytes(client, id, must(File::open(folder.write("call.wav", audio))), {}));
    const http::Request request = received();
    EXPECT_EQ(request.method + " " + request.path, fmt::format("PUT /api/voice/recordings/{}/bytes", id));
    EXPECT_EQ(request.headers.get("Content-Type"), "audio/wav");
    EXPECT_TRUE(request.body == audio);
}

ASYNC_TEST_F(Client, PassesOnAnyCursor) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, ""}, {"", "after="}, {"a+b&c", "after=a%2Bb%26c"}};
    for (const auto& [after, query] : cases) {
        will_answer(Status::ok, R"({"items":[],"nextAfter":"next"})");
        EXPECT_EQ(must(co_await list_published_flows(client, after, {})).next_after, "next");
        EXPECT_EQ(received().query, query);
    }
}

} // namespace
} // namespace tarnvel::platform
