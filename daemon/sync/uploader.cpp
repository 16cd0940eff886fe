#include "daemon/sync/uploader.h"

#include "base/async/wait.h"
#include "daemon/sync/fault_search.h"

namespace tarnvel::daemon {
namespace {

constexpr Duration tick_interval = 30s;
constexpr uint32_t unauthorized_limit = 3;

/// Time-outs and throttling pass; 401 has a course of its own.
bool is_refusal(const platform::PlatformClientError& failure) {
    using enum platform::PlatformClientError::Kind;
    return failure.kind == Http && failure.status >= 400 && failure.status < 500 && failure.status != 408 &&
           failure.status != 429;
}

} // namespace

TickError::TickError(const platform::PlatformClientError& failure)
    : cause(failure), unauthorized(failure.is_unauthorized()) {
    if (is_refusal(failure)) {
        refusal = failure;
    }
}

Task<> run_uploader(Uploader uploader, SyncContext context) {
    const auto line = [&](std::string_view text) { return fmt::format("{}: {}", uploader.name, text); };
    const LogField resource{"resource", uploader.resource};

    // Ticks in a row that found the whole account refused.
    uint32_t refused = 0;
    const auto interval = [&] { return refused > 0 ? retry_interval(refused) : tick_interval; };
    for (uint32_t unauthorized = 0; unauthorized < unauthorized_limit;) {
        co_await wait_any(context.stop, uploader.wake, interval());
        if (context.is_over()) {
            co_return;
        }
        uploader.wake.consume();
        const auto shipped = co_await uploader.tick(context);
        if (context.is_over()) {
            // The tick may have been cut short, so the next uploader begins with one.
            uploader.wake.notify();
            co_return;
        }
        if (shipped) {
            unauthorized = 0;
            refused = 0;
            if (*shipped > 0) {
                sync_logger.debug(line("tick complete"), {resource, {"shipped", *shipped}});
            }
        } else if (shipped.error().unauthorized) {
            ++unauthorized;
            sync_logger.warn(line(uploader.unauthorized_text), {resource, {"attempts", unauthorized}});
        } else {
            // When no row can mend it, the user learns when the next tick of the uploader's own comes.
            std::optional<int64_t> retry_in_s;
            if (shipped.error().of_the_account) {
                ++refused;
                retry_in_s = std::chrono::duration_cast<std::chrono::seconds>(interval()).count();
            }
            sync_logger.warn(line("tick failed"),
                             {resource, {"err", shipped.error().cause.chain()}, {"retry_in_s", retry_in_s}});
        }
    }
    sync_logger.info(line("stopping after repeated 401s; a fresh sign-in will spawn a new uploader"), {resource});
}

} // namespace tarnvel::daemon
