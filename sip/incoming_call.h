#pragma once

#include "sip/live_dialog.h"
#include "sip/sdp.h"

namespace tarnvel::sip {

/// A new INVITE, from its dispatch to its final answer.
struct PendingInvite {
    InboundRequest inbound;
    std::string local_tag;
    /// Nothing for a delayed offer (RFC 3261 section 13.3.1.4): our 2xx makes the offer, and its ACK answers.
    std::optional<RemoteSdp> offer;
    StopSource cancelled;
};

/// A new INVITE that has a usable offer, or none, and all that a dialog needs. Dropped while it is pending, it is
/// answered 500. Used and dropped on its endpoint's strand.
class IncomingCall {
public:
    IncomingCall(std::shared_ptr<SipEndpoint> endpoint, std::shared_ptr<const PendingInvite> invite);
    IncomingCall(IncomingCall&&) = default;
    IncomingCall& operator=(IncomingCall&& other) noexcept;
    ~IncomingCall();

    const Request& request() const { return invite_->inbound.request; }
    const SocketAddress& source() const { return invite_->inbound.source; }
    /// The To tag of our responses.
    const std::string& local_tag() const { return invite_->local_tag; }
    const std::optional<RemoteSdp>& offer() const { return invite_->offer; }
    const std::shared_ptr<SipEndpoint>& endpoint() const { return endpoint_; }
    /// The caller gave up, perhaps before the call was taken from the endpoint, and the INVITE was answered 487.
    const StopToken& cancelled() const { return invite_->cancelled.token(); }

    /// Sends a provisional or a failure status, which is discarded when the INVITE has had its final answer.
    /// False when the engine has stopped.
    bool respond(StatusCode status) const;

    /// Sends 200 OK with our Contact and opens the dialog, whose requests go to where the INVITE came from. The 200
    /// is repeated until its ACK; without one the dialog is hung up. Fails when the INVITE is no longer pending or
    /// the engine has stopped.
    Result<std::shared_ptr<LiveDialog>> accept(std::string sdp_answer, const Headers& extra_headers = {}) const;

private:
    bool is_pending() const;

    std::shared_ptr<SipEndpoint> endpoint_;
    std::shared_ptr<const PendingInvite> invite_;
};

} // namespace tarnvel::sip
