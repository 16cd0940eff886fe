/*
 * Builds the body and content type of an INFO that carries one key, and turns its final response,
 * or the lack of one, into success or an `InDialogError`.
 */
#include "sip/dtmf_info.h"

#include "base/log.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::dtmf_info"};

using enum InDialogError::Kind;

} // namespace

// Key 5 held for 160 ms gives `Signal=5`, a line feed and `Duration=160`, with no line end after
// it.
std::string format_dtmf_info_body(DtmfDigit digit, std::chrono::milliseconds duration) {
    return fmt::format("Signal={}\nDuration={}", digit.key(), duration.count());
}

Header dtmf_relay_content_type() {
    return {"Content-Type", "application/dtmf-relay"};
}

Result<void, InDialogError> judge_info_dtmf(const DialogResponse& response) {
    if (!response && response.error() == NoResponse::CallEnded) {
        return fail(InDialogError{CallEnded});
    }
    if (!response) {
        return fail(InDialogError{Other, "INFO timed out with no final response"});
    }
    if (response->is_success()) {
        return {};
    }
    // A 415 refuses the body's type and not this one key, so it gets a kind that callers can tell
    // from a passing failure.
    if (response->status == status::unsupported_media_type) {
        logger.warn("remote rejected application/dtmf-relay (415); stop sending INFO DTMF on this dialog");
        return fail(InDialogError{NotSupported});
    }
    logger.warn("INFO DTMF failed", {{"status", response->status_text()}});
    return fail(InDialogError{Other, "INFO returned " + response->status_text()});
}

} // namespace tarnvel::sip
