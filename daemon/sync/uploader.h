#pragma once

#include "daemon/sync/context.h"

namespace tarnvel::daemon {

struct TickError {
    TickError(Error failure) : cause(std::move(failure)) {}
    TickError(const platform::PlatformClientError& failure);

    Error cause;
    bool unauthorized = false;
    /// Set when the platform has refused what it was sent (a 4xx other than 401, 408 and 429), so that the same
    /// request would only be refused again.
    std::optional<platform::PlatformClientError> refusal;
    /// Set when the platform refuses every upload of the account (a plan's limit, a deployment's fault), which no row
    /// can mend.
    bool of_the_account = false;
};

/// Gives the number of rows it has stamped.
using Shipped = Task<Result<size_t, TickError>>;
/// Uploads everything that is pending.
using Tick = std::function<Shipped(SyncContext)>;

struct Uploader {
    Tick tick;
    Notify wake;
    /// How its lines read in the log.
    std::optional<std::string_view> resource;
    std::string_view name = "uploader";
    std::string_view unauthorized_text = "platform returned 401 — likely signed out";
};

/// Ticks whenever it is woken, and otherwise every 30 s, or after ticks that found the whole account refused at the
/// intervals of `retry_interval`. Ends with its context, or at the third 401 without a success between.
Task<> run_uploader(Uploader uploader, SyncContext context);

} // namespace tarnvel::daemon
