#pragma once

#include "base/describe.h"
#include "sip/dialog_response.h"
#include "sip/dtmf_digit.h"

/// Touch-tone keys as SIP INFO requests, for peers that take no telephone events.
namespace tarnvel::sip {

std::string format_dtmf_info_body(DtmfDigit digit, std::chrono::milliseconds duration);
Header dtmf_relay_content_type();

/// What the INFO's final response, or the lack of one, means for the key.
Result<void, InDialogError> judge_info_dtmf(const DialogResponse& response);

} // namespace tarnvel::sip
