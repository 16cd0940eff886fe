#pragma once

#include "sip/message/message.h"

namespace tarnvel::sip {

/// The methods that a request may have without being answered 501 Not Implemented.
inline constexpr char allowed_methods[] =
    "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, UPDATE, MESSAGE, PRACK, PUBLISH, REGISTER, SUBSCRIBE";

/// The answer to a request that must not be carried out, in the order of RFC 3261 section 8.2: one that is malformed
/// (400, with the fault as its reason), has a method we do not know (501), requires an extension we lack (420), or is
/// an INVITE whose body or wanted answer is not SDP (415, 406). Nothing for a request that may go on. A To without a
/// tag gets `to_tag`.
std::optional<Response> refusal_of(const Request& request, const std::string& to_tag);

} // namespace tarnvel::sip
