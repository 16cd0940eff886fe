#pragma once

#include <string_view>
#include <vector>

namespace tarnvel::sip {

/// What stands between runs of white space.
std::vector<std::string_view> split_words(std::string_view text);

} // namespace tarnvel::sip
