#include "base/async/runtime.h"

#include "base/async/flag.h"
#include "base/text.h"

#include <boost/asio/strand.hpp>
#include <pthread.h>

namespace tarnvel {
namespace {

/// One thread with a context of its own. Audio that shared the runtime's threads would wait for whatever work they
/// have queued before it, and each thread more bounces every packet's wake-up through one more.
class MediaThread final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit MediaThread(asio::execution_context& owner)
        : service(owner),
          context_(1),
          keep_running_(asio::require(context_.get_executor(), asio::execution::outstanding_work.tracked)),
          thread_([this] {
              name_this_thread("tarnvel-media");
              context_.run();
          }) {}

    Executor make_strand() { return asio::make_strand(context_); }

    /// Before the runtime's own context goes, since audio still wakes tasks there.
    void stop() {
        keep_running_ = {};
        context_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void shutdown() override { stop(); }

    asio::io_context context_;
    Executor keep_running_;
    std::thread thread_;
};

asio::io_context& context_of(const Executor& executor) {
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

} // namespace

Runtime::Runtime(unsigned threads, bool media_thread)
    : context_(static_cast<int>(threads)),
      keep_running_(asio::require(context_.get_executor(), asio::execution::outstanding_work.tracked)) {
    try {
        if (media_thread) {
            asio::make_service<MediaThread>(context_);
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
    if (asio::has_service<MediaThread>(context_)) {
        asio::use_service<MediaThread>(context_).stop();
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
    return asio::has_service<MediaThread>(context) ? asio::use_service<MediaThread>(context).make_strand()
                                                   : asio::make_strand(context);
}

void name_this_thread(std::string_view name) {
    ::pthread_setname_np(::pthread_self(), std::string(first_bytes(name, 15)).c_str());
}

} // namespace tarnvel
