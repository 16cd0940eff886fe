#include "base/async/runtime.h"

#include "base/async/flag.h"
#include "base/text.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <pthread.h>

namespace tarnvel {
namespace {

/// Threads with a context of their own each. Audio that shared the runtime's threads would wait for whatever work
/// they have queued before it, and a thread that shared a context with others would bounce every packet's wake-up
/// through them. Calls take the threads in turn, so that hundreds of them are not all held to one core.
class MediaThreads final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit MediaThreads(asio::execution_context& owner, unsigned count = 1) : service(owner) {
        for (unsigned i = 0; i < count; ++i) {
            lanes_.push_back(std::make_unique<Lane>());
        }
    }

    Executor make_strand() { return asio::make_strand(lanes_[next_++ % lanes_.size()]->context); }

    /// Before the runtime's own context goes, since audio still wakes tasks there.
    void stop() {
        for (auto& lane : lanes_) {
            lane->stop();
        }
    }

private:
    struct Lane {
        Lane()
            : keep_running(asio::require(context.get_executor(), asio::execution::outstanding_work.tracked)),
              thread([this] {
                  name_this_thread("tarnvel-media");
                  context.run();
              }) {
            // A timer opens the descriptors of the context's reactor now, rather than with the first call that
            // lands here: what a call leaves open is then only its own, and the limit on descriptors sees them all.
            const asio::steady_timer opening(context);
        }

        void stop() {
            keep_running = {};
            context.stop();
            if (thread.joinable()) {
                thread.join();
            }
        }

        asio::io_context context{1};
        Executor keep_running;
        std::thread thread;
    };

    void shutdown() override { stop(); }

    std::vector<std::unique_ptr<Lane>> lanes_;
    std::atomic<size_t> next_ = 0;
};

asio::io_context& context_of(const Executor& executor) {
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

} // namespace

Runtime::Runtime(unsigned threads, unsigned media_threads)
    : context_(static_cast<int>(threads)),
      keep_running_(asio::require(context_.get_executor(), asio::execution::outstanding_work.tracked)) {
    try {
        if (media_threads > 0) {
            asio::make_service<MediaThreads>(context_, media_threads);
        }
        while (threads_.size() + 1 < threads) {
            threads_.emplace_back([this] {
                name_this_thread("tarnvel-worker");
                context_.run();
            });
        }
    } catch (...) {
        context_.stop();
        throw;
    }
}

Runtime::~Runtime() {
    if (asio::has_service<MediaThreads>(context_)) {
        asio::use_service<MediaThreads>(context_).stop();
    }
    context_.stop();
    // The outside thread that woke the last task may still hold one of our strands.
    Flag::finish_callbacks();
}

void Runtime::run(Task<> task) {
    std::exception_ptr escaped;
    asio::co_spawn(make_strand(context_.get_executor()), std::move(task), [&](std::exception_ptr exception) {
        escaped = std::move(exception);
        context_.stop();
    });
    context_.run();
    threads_.clear();
    if (escaped) {
        std::rethrow_exception(escaped);
    }
}

Executor make_strand(const Executor& sibling) {
    // A strand made over another strand would wait for it, so go back to the context.
    return asio::make_strand(context_of(sibling));
}

Executor make_media_strand(const Executor& sibling) {
    auto& context = context_of(sibling);
    return asio::has_service<MediaThreads>(context) ? asio::use_service<MediaThreads>(context).make_strand()
                                                    : asio::make_strand(context);
}

void name_this_thread(std::string_view name) {
    ::pthread_setname_np(::pthread_self(), std::string(first_bytes(name, 15)).c_str());
}

} // namespace tarnvel
