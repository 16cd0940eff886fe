/*
 * Installs a pipeline whose one sink appends every record to a shared list, which `text` and
 * `count` read under its mutex.
 */
#include "base/testing/log_capture.h"

#include "base/environment.h"

#include <mutex>

namespace tarnvel::testing {

// Shared with the sink, because pipelines are never freed and another thread may still log to this
// one after the `LogCapture` is gone.
struct LogCapture::Records {
    std::mutex mutex;
    std::vector<LogRecord> all;
};

LogCapture::LogCapture() : records_(std::make_shared<Records>()) {
    start_logging(*LogFilter::parse("trace"), {[records = records_](const LogRecord& record) {
        const std::scoped_lock lock(records->mutex);
        records->all.push_back(record);
    }});
}

// Does not bring back the pipeline that was there before, but installs the one from the
// environment.
LogCapture::~LogCapture() {
    log_as_the_environment_says();
}

std::string LogCapture::text() const {
    const std::scoped_lock lock(records_->mutex);
    std::string lines;
    for (const LogRecord& record : records_->all) {
        lines += fmt::format("{} {}", record.level, record.message);
        for (const auto& [name, value] : record.fields) {
            lines += fmt::format(" {}={}", name, value);
        }
        lines += '\n';
    }
    return lines;
}

size_t LogCapture::count(std::string_view message) const {
    const std::scoped_lock lock(records_->mutex);
    return std::ranges::count(records_->all, message, &LogRecord::message);
}

void log_as_the_environment_says() {
    // An unset variable and one that does not parse both end in the empty filter.
    start_logging(env_text("TARNVEL_LOG").and_then(LogFilter::parse).value_or(LogFilter()),
                  {standard_error_sink(false)});
}

} // namespace tarnvel::testing
