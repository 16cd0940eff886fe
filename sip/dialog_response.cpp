/*
 * Turns the outcome of a request within a dialog into success or an `InDialogError`, and words
 * that error for people and for logs.
 */
#include "sip/dialog_response.h"

namespace tarnvel::sip {

using enum InDialogError::Kind;

std::string InDialogError::message() const {
    switch (kind) {
    case CallNotActive:
        return "call is not in an active state";
    case NotSupported:
        return "remote does not accept DTMF on this call";
    case CallEnded:
        return "call is no longer active";
    case Other:
        break;
    }
    return text;
}

std::string InDialogError::diagnostic() const {
    // `text` belongs to `Other` alone, so the remaining kinds print as their bare name.
    const std::string name = tarnvel::diagnostic(kind);
    return kind == Other ? fmt::format("{}({})", name, tarnvel::diagnostic(text)) : name;
}

Result<void, InDialogError> require_success(std::string_view request, const DialogResponse& response) {
    if (!response && response.error() == NoResponse::CallEnded) {
        return fail(InDialogError{CallEnded});
    }
    // The call's end was ruled out above, so what is left is `TimedOut`.
    if (!response) {
        return fail(InDialogError{Other, fmt::format("{} timed out with no final response", request)});
    }
    // Any final response outside the success class counts as a rejection, with its status kept in
    // the text.
    if (!response->is_success()) {
        return fail(InDialogError{Other, fmt::format("{} rejected: {}", request, response->status_text())});
    }
    return {};
}

} // namespace tarnvel::sip
