#pragma once

#include "base/json/value.h"

#include <functional>

/// What commands print. Nothing is buffered, and a reader that has gone away is an error like any other.
namespace tarnvel::daemon {

using OutputLines = std::vector<std::string>;

/// Control characters are escaped: a caller's name must not be able to steer the terminal or forge a line.
Result<> print_line(std::string_view line);
Result<> print_lines(const OutputLines& lines);
/// To standard error.
void print_notice(std::string_view line);

/// Compact, with sorted keys.
Result<> print_json(const Json& value);

/// An answer of the daemon as JSON, or as the lines that `describe` makes of it.
Result<> print_answer(const Result<Json>& answer, bool as_json,
                      const std::function<OutputLines(const Json&)>& describe);

/// One line for each element of an array, or the line `none` when there are no elements.
OutputLines list_lines(const Json& elements, std::string_view none, std::string (*describe)(const Json&));

/// Answers are read leniently: a member that is missing or of another type has its default.
std::string_view text_or(const Json& value, std::string_view fallback);
uint64_t count_or_zero(const Json& value);

} // namespace tarnvel::daemon
