#pragma once

#include <string>
#include <string_view>

namespace tarnvel::flow {

/// A name from a flow as error texts show it: between double quotes, with escapes for whatever a reader could not
/// see, so that two names that differ also look different.
std::string in_quotes(std::string_view text);

} // namespace tarnvel::flow
