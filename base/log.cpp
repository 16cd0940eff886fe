/*
 * Turns log calls into records and hands them to the sinks of one global pipeline. `Logger::write`
 * checks the filter, renders the fields and runs each sink on the calling thread, so a slow sink
 * slows its caller. The standard error sink only formats there and pushes the line to one shared
 * `LineWriter`. `start_logging` swaps in a new pipeline with a single pointer store, so readers
 * take no lock.
 */
#include "base/log.h"

#include "base/files.h"
#include "base/line_writer.h"
#include "base/timestamp.h"

#include <fmt/chrono.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace tarnvel {
namespace {

struct Pipeline {
    LogFilter filter;
    std::vector<LogSink> sinks;
    /// Another thread may still be writing to the pipeline that this one replaced, so none is ever freed.
    const Pipeline* replaced;
};

// Null until the first `start_logging`, and never null again. The store publishes a fully built
// pipeline, which the acquire loads in the readers rely on.
std::atomic<const Pipeline*> pipeline;

std::string format_line(const LogRecord& record, bool colours) {
    const auto paint = [&](int code, std::string_view text) {
        return colours ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : std::string(text);
    };
    constexpr int dim = 2;
    // Indexed by the value of `LogLevel`, so the order must follow the enum: Off 0, Error 31
    // (red), Warn 33 (yellow), Info 32 (green), Debug 34 (blue), Trace 35 (magenta).
    constexpr std::array level_colours{0, 31, 33, 32, 34, 35};

    const int64_t us = to_unix_us(utc_now());
    // The remainder is padded to six digits: 1'000'042 µs gives second 1 and ".000042".
    const auto time = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(us / 1'000'000), us % 1'000'000);
    const auto level = fmt::format("{:>5}", to_upper(to_text(record.level)));
    std::string line =
        fmt::format("{} {} {} {}", paint(dim, time), paint(level_colours[std::to_underlying(record.level)], level),
                    paint(dim, record.target + ':'), escape_controls(record.message));
    for (const auto& [name, value] : record.fields) {
        line += fmt::format(" {}{}", paint(dim, name + '='), escape_controls(value));
    }
    return line + '\n';
}

std::once_flag standard_error_opened;
/// Never destroyed: its thread may be stuck in a write when the process ends.
std::atomic<LineWriter*> standard_error_writer;

/// The first sink decides the colours of the writer's own line.
LineWriter& standard_error(bool colours) {
    // Four times what a pipe holds by default.
    constexpr size_t capacity = 256 << 10;
    std::call_once(standard_error_opened, [&] {
        standard_error_writer = new LineWriter(STDERR_FILENO, capacity, [colours](uint64_t dropped) {
            return format_line({LogLevel::Warn,
                                "tarnvel_base::log",
                                "standard error was not read — log lines dropped",
                                {{"dropped", std::to_string(dropped)}}},
                               colours);
        });
    });
    return *standard_error_writer;
}

} // namespace

bool Logger::enabled(LogLevel level) const {
    const Pipeline* current = pipeline.load(std::memory_order_acquire);
    return current && current->filter.allows(target_, level);
}

void Logger::write(LogLevel level, std::string_view message, std::span<const LogField> fields) const {
    if (!enabled(level)) {
        return;
    }
    LogRecord record{level, std::string(target_), std::string(message)};
    for (const LogField& field : fields) {
        if (auto text = field.text()) {
            record.fields.emplace_back(field.name(), std::move(*text));
        }
    }
    // `enabled` has seen a pipeline, and none is ever taken away without a successor, so this load
    // cannot give null.
    for (const LogSink& sink : pipeline.load(std::memory_order_acquire)->sinks) {
        sink(record);
    }
}

// One unknown level rejects the whole text. "tarnvel_sip=debug,info" becomes ("tarnvel_sip",
// Debug) and ("", Info); the empty target is a prefix of every target and so serves as the
// default.
std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
    LogFilter filter;
    for (const std::string_view directive : split(directives, ',')) {
        const auto [target, level_text] = split_once(directive, '=').value_or(std::pair{"", directive});
        const auto level = from_text<LogLevel>(to_lower(trim(level_text)));
        if (!level) {
            return std::nullopt;
        }
        filter.directives_.emplace_back(trim(target), *level);
    }
    // Longest first lets `allows` stop at its first match. The sort is stable, so of two
    // directives for the same target the one written first wins.
    std::ranges::stable_sort(filter.directives_, std::greater{},
                             [](const auto& directive) { return directive.first.size(); });
    return filter;
}

// Levels grow more verbose with their value, so Debug (4) fails under Info (3), and Off (0)
// refuses everything from Error (1) up. A target that no directive matches is refused, hence an
// empty filter allows nothing.
bool LogFilter::allows(std::string_view target, LogLevel level) const {
    for (const auto& [prefix, most_verbose] : directives_) {
        if (target.starts_with(prefix)) {
            return level <= most_verbose;
        }
    }
    return false;
}

LogSink standard_error_sink(bool colours) {
    return [colours](const LogRecord& record) { standard_error(colours).push(format_line(record, colours)); };
}

bool flush_standard_error(std::chrono::milliseconds patience) {
    LineWriter* writer = standard_error_writer;
    // The writer is created by the first line pushed; before that nothing can be waiting.
    return !writer || writer->flush(patience);
}

void start_logging(LogFilter filter, std::vector<LogSink> sinks) {
    pipeline = new Pipeline{std::move(filter), std::move(sinks), pipeline.load()};
}

} // namespace tarnvel
