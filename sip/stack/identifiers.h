#pragma once

#include <string>

/// Each identifier is a counter, which makes it unique in the process, and 64 random bits, which make it unguessable.
namespace tarnvel::sip {

std::string new_branch();
std::string new_local_tag();
std::string new_call_id();
std::string new_cnonce();
/// For the `line` parameter of a registered contact.
std::string new_line_token();

} // namespace tarnvel::sip
