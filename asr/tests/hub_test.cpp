/*
 * Runs the hub client against a loopback server that plays the hub, with the cache in a temporary
 * home. answer builds the honest response from files, then a tamper may spoil it, and the tests
 * compare what the client stored with what the server holds. The server shares the test's strand,
 * so whatever waits for it must suspend or run on another thread.
 */
#include "asr/testing/tiny_model.h"
#include "asr/tests/example_model.h"
#include "base/async/blocking.h"
#include "base/async/task_group.h"
#include "base/async/wait.h"
#include "base/crypto.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/http_server.h"
#include "base/testing/sandbox.h"

#include <gmock/gmock.h>

namespace tarnvel::asr {
namespace {

using namespace testing;
using http::Request;
using http::Response;
using http::Status;
using ::testing::HasSubstr;

const std::string commit(40, 'c');

// A network is named by its SHA-256, another file by git's blob hash, a SHA-1 over a header and
// the content: for "abc" it covers "blob 3", a zero byte and "abc".
std::string etag_of(std::string_view name, const std::string& content) {
    return name.ends_with(".onnx")
               ? hash_hex(HashAlgorithm::Sha256, content)
               : hash_hex(HashAlgorithm::Sha1, fmt::format("blob {}{}{}", content.size(), '\0', content));
}

/// As the real hub does, it sends for a network to its storage, and for a small file to another path of its own.
struct Hub : ::testing::Test {
    using Tamper = std::function<void(const Request&, Response&)>;

    // Nothing here loads the model, so the encoder may be random bytes. The case that expects
    // 2499999 received bytes depends on this size.
    Hub() { files.at("encoder.onnx") = random_bytes(2'500'000); }

    Response answer(const Request& request) {
        const std::string name = fs::path(request.path).filename();
        const std::string& content = files.at(name);
        const std::string etag = '"' + etag_of(name, content) + '"';
        if (request.path == "/storage/" + name) {
            downloads += request.method == "GET" ? 1 : 0;
            // The storage's own ETag for a network is not its hash, so the client must keep the
            // one from the redirect. A small file's hash is announced here, marked weak by W/.
            return {.headers = {{"ETag", name.ends_with(".onnx") ? "\"of-the-storage\"" : "W/" + etag}},
                    .body = content};
        }
        // Under "main" only joiner.onnx, the first required file, is served. The others are found
        // only under the commit, so a client that asked for "main" each time would get a 404.
        if (request.path != "/owner/tiny/resolve/" + commit + "/" + name &&
            request.path != "/owner/tiny/resolve/main/joiner.onnx") {
            return {.status = Status::not_found};
        }
        Response redirect{.status = Status::found, .body = "Found"};
        redirect.headers = {{"X-Repo-Commit", commit}, {"Location", "/storage/" + name}};
        // A small file's redirect announces neither hash nor size, so the client has to learn them
        // from the next response.
        if (name.ends_with(".onnx")) {
            redirect.headers.add("X-Linked-ETag", etag);
            redirect.headers.add("X-Linked-Size", std::to_string(content.size()));
        }
        return redirect;
    }

    Task<Response> serve(Request request) {
        const std::scoped_lock lock(mutex);
        Response response = answer(request);
        if (tamper) {
            tamper(request, response);
        }
        co_return response;
    }

    void set_tamper(Tamper next) {
        const std::scoped_lock lock(mutex);
        tamper = std::move(next);
    }

    /// Every file and link below the cache's home.
    std::set<std::string> stored() const {
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            if (!entry.is_directory()) {
                // Files outside the repository's folder show up too, one directly in the home as
                // "../../escaped", and so spoil a comparison.
                paths.insert(entry.path().lexically_relative(repository));
            }
        }
        return paths;
    }

    void expect_complete_cache() const {
        std::set<std::string> expected{"refs/main"};
        for (const auto& [name, content] : files) {
            const fs::path link = fs::path("snapshots") / commit / name;
            expected.insert({link, "blobs/" + etag_of(name, content)});
            EXPECT_EQ(fs::read_symlink(repository / link), "../../blobs/" + etag_of(name, content));
            // Compared as a bool, so that a mismatch does not print megabytes.
            EXPECT_TRUE(must(read_file(repository / link)) == content) << name;
        }
        // The exact set also rules out leftovers, such as partial files.
        EXPECT_EQ(stored(), expected);
        EXPECT_EQ(must(read_file(repository / "refs/main")), commit);
    }

    std::map<std::string, std::string> files = tiny_model_files(example_model);
    std::mutex mutex;
    Tamper tamper;
    std::atomic<int> downloads = 0;
    const TempDir home;
    const fs::path repository = home / "hub/models--owner--tiny";
    // Declared after files, mutex and tamper, which serve uses, so that it is destroyed before
    // them.
    const LoopbackServer server{[this](Request request) { return serve(std::move(request)); }};
    const ScopedEnv cache{"HF_HOME", home.path()};
    // answer compares whole paths, so a client that doubled the slash would get a 404.
    const ScopedEnv endpoint{"HF_ENDPOINT", server.url() + "/"};
};

/// Off the test's strand, which serves the hub.
Task<AsrResult<ModelFiles>> resolve_blocking(StopToken stop) {
    co_return *must(co_await run_blocking("resolving",
                                          [=] { return std::optional(resolve_model_files(example_model, {}, stop)); }));
}

Task<> must_download() {
    EXPECT_EQ(error_of(co_await download_model(example_model, {})), "(no error)");
    EXPECT_TRUE(co_await is_downloaded(example_model));
}

ASYNC_TEST_F(Hub, FillsTheCacheAsTheHubsOwnToolsWouldAndFetchesNothingTwice) {
    co_await must_download();
    expect_complete_cache();

    // The encoder loses its link but keeps its blob; the tokens lose their blob and keep a
    // dangling link. Only the tokens need a GET, hence 1 download.
    fs::remove(repository / "snapshots" / commit / "encoder.onnx");
    fs::remove(repository / "blobs" / etag_of("tokens.txt", files.at("tokens.txt")));
    downloads = 0;
    co_await must_download();
    expect_complete_cache();
    EXPECT_EQ(downloads, 1);

    const std::string& decoder = files.at("decoder.onnx");
    fs::remove(repository / "snapshots" / commit / "decoder.onnx");
    fs::remove(repository / "blobs" / etag_of("decoder.onnx", decoder));
    downloads = 0;
    EXPECT_EQ(must(co_await resolve_blocking({})).decoder, repository / "snapshots" / commit / "decoder.onnx");
    expect_complete_cache();
    EXPECT_EQ(downloads, 1);

    // Requests now go to an address that is not the test server's, so success shows that the cache
    // was enough.
    const ScopedEnv offline("HF_ENDPOINT", "http://127.0.0.1:1");
    co_await must_download();
    EXPECT_EQ(must(resolve_model_files(example_model, {})).joiner, repository / "snapshots" / commit / "joiner.onnx");
}

ASYNC_TEST_F(Hub, SeveralDownloadsOfOneModelDoNoHarm) {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 4; ++i) {
        group.spawn("download", must_download());
    }
    co_await group.join();
    expect_complete_cache();
}

// Redirects stay honest, so the announced size and hash still describe the true content. The
// arguments are copied, since the tamper outlives this call.
Hub::Tamper on_content(std::string file, std::function<void(Response&)> change) {
    return [=](const Request& request, Response& response) {
        if (request.method == "GET" && request.path == "/storage/" + file) {
            change(response);
        }
    };
}

/// The first of two headers of one name counts.
Hub::Tamper with_header(std::string name, std::string value) {
    return [=](const Request&, Response& response) {
        http::Headers headers{{name, value}};
        for (const auto& field : response.headers) {
            headers.add(field.first, field.second);
        }
        response.headers = headers;
    };
}

ASYNC_TEST_F(Hub, ABrokenDownloadNeverCountsAsReadyAndCanBeRepeated) {
    // The relative Location leads from joiner.onnx back to itself, a loop. Flipping a bit keeps
    // the size, so only the hash can tell. The tokens' case must stay behind the encoder's: it may
    // leave a whole encoder in the cache, which would not be fetched again and so not be tampered
    // with.
    const std::pair<Tamper, const char*> cases[] = {
        {with_header("X-Repo-Commit", "../../../escaped"), "joiner.onnx failed: the hub announced no valid commit"},
        {with_header("X-Linked-ETag", "\"../../../escaped\""), "no valid ETag"},
        {with_header("X-Linked-Size", "-1"), "no valid size"},
        {[](auto&, Response& response) { response = {Status::found, {{"Location", "joiner.onnx"}}}; },
         "too many redirects"},
        {[](auto&, Response& response) { response.status = Status::not_found; }, "the hub answered 404"},
        {on_content("encoder.onnx", [](Response& response) { response.status = Status::forbidden; }), "answered 403"},
        {on_content("encoder.onnx", [](Response& response) { response.body.pop_back(); }), "received 2499999 of"},
        {on_content("encoder.onnx", [](Response& response) { response.body += 'x'; }), "more than the announced"},
        {on_content("encoder.onnx", [](Response& response) { response.body[9] ^= 1; }), "announced hash"},
        {on_content("tokens.txt", [](Response& response) { response.body[0] ^= 1; }), "announced hash"},
    };
    for (const auto& [change, error] : cases) {
        set_tamper(change);
        EXPECT_THAT(error_of(co_await download_model(example_model, {})), HasSubstr(error));
        EXPECT_FALSE(co_await is_downloaded(example_model)) << error;
    }
    // The cases share one cache, which is not emptied, so this also shows that no failure leaves
    // something that blocks a repeat.
    set_tamper(nullptr);
    co_await must_download();
    expect_complete_cache();
}

Task<Result<std::optional<std::string>>> stall(StopSource download, StopToken gone) {
    // Runs when the server wants the body, so the stop comes in the middle of the download. Then
    // it sends nothing until gone is requested.
    download.request();
    co_await wait_any(gone);
    co_return std::nullopt;
}

ASYNC_TEST_F(Hub, AStopEndsADownloadThatHangsAndLeavesNothingBehind) {
    const StopSource stop;
    set_tamper(on_content("joiner.onnx", [=](Response& response) {
        response.stream = http::BodyStream{[=](StopToken gone) { return stall(stop, gone); }};
    }));
    EXPECT_THAT(error_of(co_await download_model(example_model, stop.token())), HasSubstr("aborted"));
    // The token is already stopped here, so this covers a download that is stopped before it
    // starts.
    EXPECT_THAT(error_of(co_await resolve_blocking(stop.token())), HasSubstr("aborted"));
    EXPECT_THAT(stored(), ::testing::IsEmpty());
}

} // namespace
} // namespace tarnvel::asr
