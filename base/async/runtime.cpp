#include "base/async/runtime.h"

#include "base/async/flag.h"
#include "base/text.h"

#include <boost/asio/strand.hpp>
#include <pthread.h>

namespace tarnvel {

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(threads)),
      keep_running_(asio::require(context_.get_executor(), asio::execution::outstanding_work.tracked)) {
    try {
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
    auto& context = static_cast<asio::io_context&>(asio::query(sibling, asio::execution::context));
    return asio::make_strand(context);
}

void name_this_thread(std::string_view name) {
    ::pthread_setname_np(::pthread_self(), std::string(first_bytes(name, 15)).c_str());
}

} // namespace tarnvel
