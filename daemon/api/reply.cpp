/*
 * Builds the answers that handlers share: JSON, an empty success, and refusals, which travel as
 * the error side of a `Result` until the router turns them into text.
 */
#include "daemon/api/reply.h"

namespace tarnvel::daemon {

std::unexpected<Refusal> refuse(Status status, std::string sentence) {
    return fail(Refusal{status, std::move(sentence)});
}

Response json(const Json& body, Status status) {
    return {.status = status, .headers = {{"content-type", "application/json"}}, .body = body.dump()};
}

Response no_content() {
    return {.status = Status::no_content};
}

std::unexpected<Refusal> internal_error(const Error& error, std::string_view warning, LogFields fields) {
    const std::string chain = error.chain();
    std::vector<LogField> all{{"err", chain}};
    // The caller's fields follow `err`, so the cause comes first in the entry.
    all.insert(all.end(), fields);
    api_logger.write(LogLevel::Warn, warning, all);
    return refuse(Status::internal_server_error, error.message());
}

} // namespace tarnvel::daemon
