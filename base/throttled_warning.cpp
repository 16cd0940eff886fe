#include "base/throttled_warning.h"

namespace tarnvel {

ThrottledWarning::ThrottledWarning(Logger logger, std::string message, Duration interval)
    : logger_(logger), message_(std::move(message)), interval_(interval) {}

void ThrottledWarning::write(LogFields fields) {
    const Instant at = now();
    if (last_written_ && at - *last_written_ < interval_) {
        ++held_back_;
        return;
    }
    last_written_ = at;
    const uint64_t not_logged = std::exchange(held_back_, 0);
    std::vector<LogField> all(fields);
    all.emplace_back("not_logged", not_logged);
    logger_.write(LogLevel::Warn, message_, all);
}

} // namespace tarnvel
