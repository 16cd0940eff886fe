#include "base/throttled_warning.h"

#include <map>
#include <mutex>

namespace tarnvel {
namespace {

void write_throttled(Logger logger, LogLevel level, std::string_view message, LogFields fields) {
    static std::mutex lock;
    static std::map<std::tuple<std::string, std::string, LogLevel>, ThrottledWarning> lines;
    const std::scoped_lock locked(lock);
    auto key = std::tuple(std::string(logger.target()), std::string(message), level);
    auto line = lines.find(key);
    if (line == lines.end()) {
        line =
            lines.try_emplace(std::move(key), logger, std::string(message), ThrottledWarning::default_interval, level)
                .first;
    }
    line->second.write(fields);
}

} // namespace

ThrottledWarning::ThrottledWarning(Logger logger, std::string message, Duration interval, LogLevel level)
    : logger_(logger), message_(std::move(message)), interval_(interval), level_(level) {}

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
    logger_.write(level_, message_, all);
}

void throttled_warn(Logger logger, std::string_view message, LogFields fields) {
    write_throttled(logger, LogLevel::Warn, message, fields);
}

void throttled_info(Logger logger, std::string_view message, LogFields fields) {
    write_throttled(logger, LogLevel::Info, message, fields);
}

} // namespace tarnvel
