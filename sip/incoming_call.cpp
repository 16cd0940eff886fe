/*
 * Lets whoever took a call answer its INVITE. The entry in the endpoint's `pending_invites_` marks
 * it as unanswered: responding and accepting check it first, and a final response removes it, so a
 * second one is not sent.
 */
#include "sip/incoming_call.h"

#include "sip/endpoint.h"

namespace tarnvel::sip {

IncomingCall::IncomingCall(std::shared_ptr<SipEndpoint> endpoint, std::shared_ptr<const PendingInvite> invite)
    : endpoint_(std::move(endpoint)), invite_(std::move(invite)) {}

// The old INVITE ends up in `replaced`, whose destructor refuses it if it is still pending.
IncomingCall& IncomingCall::operator=(IncomingCall&& other) noexcept {
    IncomingCall replaced(std::move(other));
    std::swap(endpoint_, replaced.endpoint_);
    std::swap(invite_, replaced.invite_);
    return *this;
}

IncomingCall::~IncomingCall() {
    if (invite_) {
        respond(status::server_internal_error);
    }
}

bool IncomingCall::is_pending() const {
    const auto entry = endpoint_->pending_invites_.find(invite_->inbound.key);
    // The pointer is compared too, as a newer INVITE may have replaced this one under the same
    // key.
    return entry != endpoint_->pending_invites_.end() && entry->second == invite_;
}

bool IncomingCall::respond(StatusCode status) const {
    if (!is_pending()) {
        return !endpoint_->stopped().requested();
    }
    // A 180 keeps the entry, a 486 removes it.
    if (!is_provisional(status)) {
        endpoint_->pending_invites_.erase(invite_->inbound.key);
    }
    return endpoint_->ua().respond(invite_->inbound, status, local_tag());
}

Result<std::shared_ptr<LiveDialog>> IncomingCall::accept(std::string sdp_answer, const Headers& extra_headers) const {
    if (!is_pending()) {
        return fail("{}", cancelled().requested() ? "the caller cancelled the INVITE before it was answered"
                                                  : "the INVITE has already been answered");
    }
    TRY_ASSIGN(Uri contact, endpoint_->contact_uri());
    auto dialog = dialog_from_uas_request(request(), local_tag(), std::move(contact));
    if (!dialog) {
        return fail("inbound INVITE lacked the headers a dialog requires");
    }
    // Opened before the 200 is sent, so the caller's next requests find their dialog.
    auto live = endpoint_->open_dialog(std::move(*dialog), source());
    const auto ok =
        live->build_answer(request(), status::ok, extra_headers, Body{std::move(sdp_answer), sdp_content_type});
    if (!ok) {
        return fail("could not build 200 OK");
    }
    // Failures before this line leave the INVITE pending, so it can still be refused.
    endpoint_->pending_invites_.erase(invite_->inbound.key);
    if (!live->respond(invite_->inbound, *ok)) {
        return fail("engine stopped before the 200 OK was sent");
    }
    return live;
}

} // namespace tarnvel::sip
