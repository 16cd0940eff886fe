#pragma once

#include "base/log.h"

#include <memory>

namespace tarnvel::testing {

/// Collects what is logged, at every level, while it lives.
class LogCapture {
public:
    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    /// One line for each record so far: "warn insert failed err=disk full".
    std::string text() const;
    /// How many records had exactly this message.
    size_t count(std::string_view message) const;

private:
    struct Records;
    std::shared_ptr<Records> records_;
};

/// Shows on standard error what `TARNVEL_LOG` asks for, and otherwise nothing.
void log_as_the_environment_says();

} // namespace tarnvel::testing
