/*
 * Tests what is removed from a crash report and that reports are delivered. The scrubbing tests
 * set HOME themselves, so that the expected text is known. The delivery test runs in a child
 * process that is meant to die: it logs and throws, its own loopback server prints what arrives to
 * stderr, and the death test matches that output.
 */
#include "base/async/queue.h"
#include "base/crash/reporter.h"
#include "base/crash/scrub.h"
#include "base/testing/expect.h"
#include "base/testing/http_server.h"
#include "base/testing/sandbox.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace tarnvel {
namespace {

using namespace testing;

// Where a key stands matters. X-Auth-Token in extra and PASSWORD in breadcrumb data go, whatever
// type their value has, while a tag named token stays and only has its home path shortened.
TEST(Scrub, RemovesPeopleCredentialsAndPaths) {
    const ScopedEnv home("HOME", "/home/ann");
    const auto* event = R"({"user":{"id":"7","email":"a@b"},"server_name":"pc","message":"in /home/ann/x",
        "request":{"url":"https://h/p?q#f","headers":{"a":"b"},"method":"GET"},"logentry":{"message":"/home/ann"},
        "exception":{"values":[{"value":"/home/ann"}]},"extra":{"X-Auth-Token":1,"path":"/home/ann"},
        "tags":{"token":"/home/ann"},"breadcrumbs":{"values":[{"data":{"PASSWORD":{},"n":1,"p":"/home/ann"}}]}})";
    EXPECT_EQ(
        scrub_event(must(Json::parse(event))).dump(),
        R"({"user":{"id":"7"},"message":"in ~/x","request":{"url":"https://h/p","method":"GET"},"logentry":{"message":"~"},)"
        R"("exception":{"values":[{"value":"~"}]},"extra":{"path":"~"},"tags":{"token":"~"},)"
        R"("breadcrumbs":{"values":[{"data":{"n":1,"p":"~"}}]}})");

    // 200 letters of two bytes each, 400 bytes in all, pass unchanged. One more character is cut
    // off and an ellipsis takes its place, without splitting a letter.
    const std::string longest = replace_all(std::string(200, 'e'), "e", "é");
    EXPECT_EQ(scrub_text(longest), longest);
    EXPECT_EQ(scrub_text(longest + "x"), longest + "…");
}

// The near misses count as much as the hits: auth alone is not enough, though Authorization is,
// and passwörd is not password. In ÉTOKEN the letter outside ASCII must not hide the word behind
// it.
TEST(Scrub, KnowsCredentialsByAnyWordInTheKeyAndTheHomeByPlainSubstring) {
    for (const auto& [key, sensitive] : {std::pair{"X-Auth-Token", true},
                                         {"session_cookie", true},
                                         {"PASSWORD_HASH", true},
                                         {"client_secret", true},
                                         {"nonce_count", true},
                                         {"Authorization", true},
                                         {"ÉTOKEN", true},
                                         {"user", false},
                                         {"path", false},
                                         {"auth", false},
                                         {"passwörd", false}}) {
        EXPECT_EQ(is_sensitive_key(key), sensitive) << key;
    }
    const std::string user_home = ::getpwuid(::getuid())->pw_dir;
    // Replacement does not stop at path borders: /home/users begins with /home/user and becomes
    // ~s, and with a home of / each slash turns into ~.
    for (const auto& [home, text, scrubbed] : std::initializer_list<std::tuple<std::string, std::string, std::string>>{
             {"/home/user", "/home/user/x and /home/users", "~/x and ~s"},
             {"/", "/a/b", "~a~b"},
             {"", user_home + "/x", "~/x"},
         }) {
        const ScopedEnv set_home("HOME", home);
        EXPECT_EQ(scrub_text(text), scrubbed) << home;
    }
}

Task<http::Response> print_event(http::Request request) {
    // The event is the third line of the body; a shorter body makes at() throw.
    const Json event = must(Json::parse(split(*request.body, '\n').at(2)));
    fmt::print(stderr, "{} {} {} {} crumbs={}\n", request.path, event["level"].dump(), event["extra"].dump(),
               event["exception"].dump(), event["breadcrumbs"]["values"].as_array()->size());
    co_return http::Response{};
}

void log_then_die() {
    const LoopbackServer ingest(print_event);
    // Puts a key in front of the host and a project number at the end of the URL. The 42 comes
    // back in the path that the death test expects, /api/42/envelope/.
    const auto reporter = CrashReporter::start({.endpoint = replace_all(ingest.url(), "//", "//key@") + "/42"});
    start_logging(must(LogFilter::parse("trace")), {reporter->log_sink()});
    constexpr Logger logger{"test"};
    // More steps than a report keeps: of the 60, the error arrives with 50 crumbs.
    for (int i = 0; i < 60; ++i) {
        logger.info("step");
    }
    // The id arrives as the text "7" and the password not at all, as the expected extra shows.
    logger.error("broke", {{"id", 7}, {"password", "hunter2"}});
    // An exception that leaves a thread's function ends the process through std::terminate, so the
    // join does not return.
    std::thread([] { throw std::runtime_error("boom"); }).join();
}

TEST(CrashReporter, DeliversLoggedErrorsAndTheExceptionThatEndsTheProcess) {
    // This style runs the test afresh in a new process instead of going on from a bare fork, which
    // would carry over only the forking thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(log_then_die(), R"(/api/42/envelope/ "error" \{"id":"7"\} null crumbs=50.*"fatal".*"value":"boom")");
}

} // namespace
} // namespace tarnvel
