#include "sip/dtmf_info.h"

#include "base/log.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::dtmf_info"};

using enum InDialogError::Kind;

} // namespace

std::string InDialogError::message() const {
    switch (kind) {
    case CallNotActive:
        return "call is not in an active state";
    case NotSupported:
        return "remote does not accept DTMF on this call";
    case DialogGone:
        return "call is no longer active";
    case Other:
        break;
    }
    return "DTMF send failed: " + text;
}

std::string InDialogError::diagnostic() const {
    const std::string name = tarnvel::diagnostic(kind);
    return kind == Other ? fmt::format("{}({})", name, tarnvel::diagnostic(text)) : name;
}

std::string format_dtmf_info_body(DtmfDigit digit, std::chrono::milliseconds duration) {
    return fmt::format("Signal={}\nDuration={}", digit.key(), duration.count());
}

Header dtmf_relay_content_type() {
    return {"Content-Type", "application/dtmf-relay"};
}

Result<void, InDialogError> judge_info_dtmf(const DialogResponse& response) {
    if (!response && response.error() == NoResponse::CallEnded) {
        return fail(InDialogError{DialogGone});
    }
    if (!response) {
        return fail(InDialogError{Other, "INFO timed out with no final response"});
    }
    if (response->is_success()) {
        return {};
    }
    if (response->status == status::unsupported_media_type) {
        logger.warn("remote rejected application/dtmf-relay (415); stop sending INFO DTMF on this dialog");
        return fail(InDialogError{NotSupported});
    }
    logger.warn("INFO DTMF failed", {{"status", response->status_text()}});
    return fail(InDialogError{Other, "INFO returned " + response->status_text()});
}

} // namespace tarnvel::sip
