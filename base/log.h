#pragma once

#include "base/describe.h"
#include "base/error.h"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>

/// Structured logging: a fixed message and named fields.
///
///     constexpr Logger logger{"tarnvel_voice::db"};
///     logger.warn("insert failed", {{"err", error}, {"call_id", id}});
///
/// Nothing is written until `start_logging`, and a field is formatted only when its line is wanted.
namespace tarnvel {

BOOST_DEFINE_ENUM_CLASS(LogLevel, Off, Error, Warn, Info, Debug, Trace)

/// A name and a borrowed value that fmt can format or that has a `message()`. An absent optional is left out.
class LogField {
public:
    template <class T>
    LogField(std::string_view name, const T& value)
        : name_(name),
          value_(static_cast<const void*>(&value)),
          render_([](const void* erased) { return render(*static_cast<const T*>(erased)); }) {}

    std::string_view name() const { return name_; }
    std::optional<std::string> text() const { return render_(value_); }

private:
    template <class T>
    static std::optional<std::string> render(const T& value) {
        if constexpr (is_instance_of<T, std::optional>) {
            return value ? render(*value) : std::nullopt;
        } else if constexpr (Explains<T>) {
            return value.message();
        } else {
            return fmt::format("{}", value);
        }
    }

    std::string_view name_;
    const void* value_;
    std::optional<std::string> (*render_)(const void*);
};

using LogFields = std::initializer_list<LogField>;

class Logger {
public:
    constexpr explicit Logger(std::string_view target) : target_(target) {}

    void error(std::string_view message, LogFields fields = {}) const { write(LogLevel::Error, message, fields); }
    void warn(std::string_view message, LogFields fields = {}) const { write(LogLevel::Warn, message, fields); }
    void info(std::string_view message, LogFields fields = {}) const { write(LogLevel::Info, message, fields); }
    void debug(std::string_view message, LogFields fields = {}) const { write(LogLevel::Debug, message, fields); }
    void trace(std::string_view message, LogFields fields = {}) const { write(LogLevel::Trace, message, fields); }

    void write(LogLevel level, std::string_view message, std::span<const LogField> fields) const;
    bool enabled(LogLevel level) const;
    std::string_view target() const { return target_; }

private:
    std::string_view target_;
};

struct LogRecord {
    LogLevel level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

/// Which levels are wanted of which targets.
class LogFilter {
public:
    /// Reads directives such as "tarnvel_sip=debug,info": the longest matching target prefix decides.
    static std::optional<LogFilter> parse(std::string_view directives);

    bool allows(std::string_view target, LogLevel level) const;

private:
    std::vector<std::pair<std::string, LogLevel>> directives_;
};

/// Called on the thread that logs, by several at once.
using LogSink = std::function<void(const LogRecord&)>;

/// One line for each record, with the time in UTC. Logging never waits for the reader of standard error: what it
/// has not taken yet waits for a writer thread, and once too much waits, lines are dropped and later counted.
LogSink standard_error_sink(bool colours);
/// Whether everything logged to standard error so far has been written within the patience.
bool flush_standard_error(std::chrono::milliseconds patience);

/// From now on the records that the filter allows go to the sinks, in place of any earlier ones.
void start_logging(LogFilter filter, std::vector<LogSink> sinks);

} // namespace tarnvel
