#include "daemon/cli/output.h"

#include "base/files.h"
#include "daemon/client/daemon_client.h"

#include <unistd.h>

namespace tarnvel::daemon {
namespace {

Result<> write_line(const std::string& line) {
    return with_context(write_all(STDOUT_FILENO, line + '\n'), "writing to standard output");
}

} // namespace

Result<> print_line(std::string_view line) {
    return write_line(escape_controls(line));
}

Result<> print_lines(const OutputLines& lines) {
    for (const std::string& line : lines) {
        TRY(print_line(line));
    }
    return {};
}

void print_notice(std::string_view line) {
    // There is nowhere left to report a failure.
    std::ignore = write_all(STDERR_FILENO, escape_controls(line) + '\n');
}

Result<> print_json(const Json& value) {
    return write_line(value.sorted().dump());
}

Result<> print_answer(const Result<Json>& answer, bool as_json,
                      const std::function<OutputLines(const Json&)>& describe) {
    if (!answer) {
        return fail(answer.error());
    }
    return as_json ? print_json(*answer) : print_lines(describe(*answer));
}

OutputLines list_lines(const Json& elements, std::string_view none, std::string (*describe)(const Json&)) {
    OutputLines lines;
    std::ranges::transform(elements_of(elements), std::back_inserter(lines), describe);
    return lines.empty() ? OutputLines{std::string(none)} : lines;
}

std::string_view text_or(const Json& value, std::string_view fallback) {
    return value.as_string().value_or(fallback);
}

uint64_t count_or_zero(const Json& value) {
    return value.as_integer<uint64_t>().value_or(0);
}

} // namespace tarnvel::daemon
