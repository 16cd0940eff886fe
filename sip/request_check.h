#pragma once

#include "sip/message/message.h"

namespace tarnvel::sip {

/// The methods that we carry out, as our Allow lists them. A peer sends keys by INFO only to one that lists it.
inline constexpr char allowed_methods[] = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, UPDATE";
/// The extensions that we support, and so that a request may require.
inline constexpr char supported_extensions[] = "timer";

/// The answer to a request that must not be carried out, in the order of RFC 3261 section 8.2: one that is malformed
/// (400, with the fault as its reason), has a method we do not know (501) or do not carry out (405), a Request-URI of
/// another scheme than sip, sips or tel (416), requires an extension we lack (420), or is an INVITE whose body or
/// wanted answer is not SDP (415, 406). Nothing for a request that may go on. A To without a tag gets `to_tag`.
std::optional<Response> refusal_of(const Request& request, const std::string& to_tag);

} // namespace tarnvel::sip
