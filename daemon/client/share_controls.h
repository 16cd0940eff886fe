#pragma once

#include "base/json/value.h"

/// The controls of a shared recording as the user words them ("identity": "masked"), and as the API does.
namespace tarnvel::daemon {

/// The words that the control takes.
std::vector<std::string_view> share_choices(std::string_view control);

/// The API's members for the controls among these arguments. One that is missing or null adds none. Any other value
/// that is not one of its words is refused: ignoring it could share more than was meant.
Result<Json> share_control_members(const Json& arguments);

} // namespace tarnvel::daemon
