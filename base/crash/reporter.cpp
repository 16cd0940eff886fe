/*
 * Turns errors and log records into Sentry events and posts them from a background thread. The
 * calling thread builds, scrubs and serialises an event and pushes it to a bounded queue;
 * `deliver` pops the envelopes on the other side and posts them one after another. `CrashReporter`
 * owns the client: it installs a terminate handler at the start, and on destruction takes it out,
 * flushes and joins. The mutex guards the tags and breadcrumbs, which callers change and `send`
 * copies into an event.
 */
#include "base/crash/reporter.h"

#include "base/async/queue.h"
#include "base/async/runtime.h"
#include "base/crash/scrub.h"
#include "base/http/client.h"
#include "base/json/codec.h"

#include <boost/url/parse.hpp>
#include <dlfcn.h>
#include <execinfo.h>

#include <ranges>

namespace tarnvel {
namespace {

constexpr size_t max_breadcrumbs = 50;
constexpr size_t max_queued_reports = 30;
constexpr Duration flush_time = 2s;

struct Ingest {
    std::string url;
    std::string key;
};

// Accepts an endpoint with a user part, a host and a path whose last segment is an integer.
// Anything else gives nothing, and then `start` returns null.
std::optional<Ingest> parse_endpoint(std::string_view endpoint) {
    const auto url = boost::urls::parse_uri(endpoint);
    if (!url || url->user().empty() || url->host().empty()) {
        return std::nullopt;
    }
    const std::string_view path = url->encoded_path();
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || !parse_integer<uint64_t>(path.substr(slash + 1))) {
        return std::nullopt;
    }
    return Ingest{fmt::format("{}://{}{}/api{}/envelope/", std::string_view(url->scheme()),
                              std::string_view(url->encoded_host_and_port()), path.substr(0, slash),
                              path.substr(slash)),
                  url->user()};
}

/// Outermost frame first. A module is named without its folder, which may lie in the user's home.
Json current_stack_trace() {
    std::array<void*, 64> addresses{};
    Json::Array frames;
    // `backtrace` puts the innermost frame at index 0, so counting down yields the outermost
    // first. A deeper stack than 64 frames loses its outermost ones.
    for (int i = ::backtrace(addresses.data(), addresses.size()) - 1; i >= 0; --i) {
        Json frame = Json::object({{"instruction_addr", fmt::format("{}", addresses[i])}});
        if (Dl_info place{}; ::dladdr(addresses[i], &place) != 0) {
            frame.set("package", fs::path(place.dli_fname).filename().native());
            frame.set("image_addr", fmt::format("{}", place.dli_fbase));
            if (place.dli_sname) {
                frame.set("symbol", place.dli_sname);
            }
        }
        frames.push_back(std::move(frame));
    }
    return Json::object({{"frames", std::move(frames)}});
}

Json values(Json::Array elements) {
    return Json::object({{"values", std::move(elements)}});
}

Json fields_of(const LogRecord& record) {
    return Json::Object(record.fields.begin(), record.fields.end());
}

// Runs until `pop` yields nothing. The stop token goes to the request as well as to the wait, so
// that a stop can reach a transfer under way.
Task<> deliver(Ingest ingest, Queue<std::string> envelopes, StopToken stop) {
    while (auto envelope = co_await envelopes.pop(stop)) {
        // A report that cannot be delivered is dropped in silence: logging that would make another.
        std::ignore =
            co_await http::fetch({.method = "POST",
                                  .url = ingest.url,
                                  .headers = {{"Content-Type", "application/x-sentry-envelope"},
                                              {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=" + ingest.key}},
                                  .body = std::move(*envelope)},
                                 stop);
    }
}

} // namespace

class CrashReporter::Client {
public:
    Client(CrashReportSettings settings, Ingest ingest)
        : settings_(std::move(settings)), thread_([this, ingest = std::move(ingest)] {
              name_this_thread("tarnvel-reports");
              Runtime(1).run(deliver(ingest, envelopes_, stop_.token()));
              delivered_.set();
          }) {}

    void set_tag(std::string_view key, std::string value) {
        const std::scoped_lock lock(mutex_);
        tags_.set(key, std::move(value));
    }

    void take_log(const LogRecord& record) {
        if (record.level == LogLevel::Error) {
            // No lock is taken on this path: `send` locks `mutex_` itself, and one thread must not
            // lock a `std::mutex` twice.
            send("error",
                 Json::object({{"logger", record.target}, {"message", record.message}, {"extra", fields_of(record)}}));
        } else if (record.level <= LogLevel::Info) {
            const std::scoped_lock lock(mutex_);
            if (breadcrumbs_.size() == max_breadcrumbs) {
                breadcrumbs_.pop_front();
            }
            breadcrumbs_.push_back(Json::object({{"timestamp", utc_now()},
                                                 {"type", "log"},
                                                 {"category", record.target},
                                                 {"level", record.level == LogLevel::Warn ? "warning" : "info"},
                                                 {"message", record.message},
                                                 {"data", fields_of(record)}}));
        }
    }

    void report(std::string_view level, const Error& error) {
        // The protocol wants the innermost cause first.
        Json::Array chain;
        for (const auto& message : std::views::reverse(error.messages())) {
            chain.push_back(Json::object({{"type", "Error"}, {"value", message}}));
        }
        send(level, Json::object({{"exception", values(std::move(chain))}}));
    }

    // The order matters: closing the queue lets `deliver` come to an end, the wait gives it two
    // seconds for that, and the stop then cuts short what is left. Stopping first would give up
    // reports that could still be sent.
    void flush() {
        envelopes_.close();
        block_until_any(delivered_, flush_time);
        stop_.request();
    }

    /// The client that `std::terminate` reports through.
    static inline std::atomic<Client*> active;
    static inline std::terminate_handler previous_handler;

    [[noreturn]] static void on_terminate() {
        // The exchange hands the client to one caller alone, so a second thread that terminates,
        // or a terminate during the report itself, goes straight on to the previous handler.
        if (Client* client = active.exchange(nullptr)) {
            // Terminate can also be called with no exception in flight. `current_exception_error`
            // rethrows, which without an exception would terminate again.
            client->report("fatal", std::current_exception() ? current_exception_error() : Error("terminate called"));
            client->flush();
        }
        previous_handler();
        std::abort();
    }

    // Call it after `flush`, which makes the thread's loop end, and before the client is
    // destroyed: destroying a joinable `std::thread` terminates the process.
    void join() { thread_.join(); }

private:
    void send(std::string_view level, Json event) {
        const std::string id = replace_all(Uuid::random().to_string(), "-", "");
        event.set("event_id", id).set("timestamp", utc_now()).set("level", level).set("platform", "native");
        event.set("release", settings_.release).set("environment", settings_.environment);
        event.set("threads", values({Json::object({{"current", true}, {"stacktrace", current_stack_trace()}})}));
        {
            const std::scoped_lock lock(mutex_);
            event.set("tags", tags_).set("breadcrumbs", values({breadcrumbs_.begin(), breadcrumbs_.end()}));
        }
        const std::string payload = scrub_event(std::move(event)).dump();
        // An envelope has three lines: its own header, the item's header and the event. `length`
        // counts the payload's bytes, so it is taken from the scrubbed and serialised text.
        envelopes_.try_push(fmt::format("{}\n{}\n{}\n", Json::object({{"event_id", id}}).dump(),
                                        Json::object({{"type", "event"}, {"length", payload.size()}}).dump(), payload));
    }

    const CrashReportSettings settings_;
    std::mutex mutex_;
    Json tags_ = Json::object();
    std::deque<Json> breadcrumbs_;
    Queue<std::string> envelopes_{max_queued_reports};
    StopSource stop_;
    Flag delivered_;
    // Declared last, so that the queue, the stop source and the flag exist before the thread that
    // uses them starts.
    std::thread thread_;
};

std::unique_ptr<CrashReporter> CrashReporter::start(CrashReportSettings settings) {
    auto ingest = parse_endpoint(settings.endpoint);
    if (!ingest) {
        return nullptr;
    }
    return std::unique_ptr<CrashReporter>(
        new CrashReporter(std::make_shared<Client>(std::move(settings), std::move(*ingest))));
}

CrashReporter::CrashReporter(std::shared_ptr<Client> client) : client_(std::move(client)) {
    Client::active = client_.get();
    Client::previous_handler = std::set_terminate(Client::on_terminate);
}

CrashReporter::~CrashReporter() {
    std::set_terminate(Client::previous_handler);
    Client::active = nullptr;
    client_->flush();
    client_->join();
}

void CrashReporter::set_tag(std::string_view key, std::string value) {
    client_->set_tag(key, std::move(value));
}

void CrashReporter::report(const Error& error) {
    client_->report("error", error);
}

LogSink CrashReporter::log_sink() const {
    // The sink shares ownership of the client, so its mutex and lists stay valid for records that
    // arrive after the reporter is gone.
    return [client = client_](const LogRecord& record) { client->take_log(record); };
}

} // namespace tarnvel
