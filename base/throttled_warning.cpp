/*
 * Decides which repeated log lines are written and counts the others. `write` asks `admit` first
 * and formats and emits only when it returns a count, so a line held back costs little.
 * `ThrottledLog::of` finds or makes the state for one logger, level and kind.
 */
#include "base/throttled_warning.h"

namespace tarnvel {

ThrottledWarning::ThrottledWarning(Logger logger, std::string kind, Duration interval, LogLevel level)
    : logger_(logger), kind_(std::move(kind)), interval_(interval), level_(level) {}

std::optional<uint64_t> ThrottledWarning::admit() {
    const Instant at = now();
    if (last_written_ && at - *last_written_ < interval_) {
        ++held_back_;
        return std::nullopt;
    }
    // Moved only when a line is written, so a steady flood cannot put off the next line.
    last_written_ = at;
    return std::exchange(held_back_, 0);
}

void ThrottledWarning::emit(std::string_view text, LogFields fields, uint64_t not_logged) const {
    std::vector<LogField> all(fields);
    all.emplace_back("not_logged", not_logged);
    logger_.write(level_, text, all);
}

ThrottledWarning& ThrottledLog::of(Logger logger, LogLevel level, std::string_view kind) {
    // Borrows the kind for the lookup; the map's transparent comparison accepts that, and strings
    // to own are made only for a new entry.
    const auto key = std::tuple(logger.target(), level, kind);
    auto line = lines_.find(key);
    if (line == lines_.end()) {
        line = lines_.try_emplace(line, std::tuple(std::string(logger.target()), level, std::string(kind)), logger,
                                  std::string(kind), ThrottledWarning::default_interval, level);
    }
    // Stays valid while the log lives, as a map does not move its entries.
    return line->second;
}

} // namespace tarnvel
