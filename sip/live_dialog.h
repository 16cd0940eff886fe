#pragma once

#include "base/async/mutex.h"
#include "sip/dialog_response.h"
#include "sip/stack/builders.h"
#include "sip/stack/user_agent.h"

namespace tarnvel::sip {

class LiveDialog;
class SipEndpoint;

/// A re-INVITE, INFO, NOTIFY or REFER of the peer's. Dropped without a final answer, it is answered 500.
class InDialogRequest {
public:
    InDialogRequest(std::weak_ptr<LiveDialog> dialog, UserAgent ua, InboundRequest inbound);
    InDialogRequest(InDialogRequest&& other) noexcept;
    ~InDialogRequest();

    const Request& request() const { return inbound_.request; }

    /// A 2xx to a re-INVITE carries our Contact and is repeated until its ACK; without one the dialog is hung up.
    /// False when the dialog has been dropped or the engine has stopped.
    bool answer(StatusCode status, const Headers& extra_headers = {}, std::optional<Body> body = {});

private:
    std::weak_ptr<LiveDialog> dialog_;
    /// Until the request has its final answer.
    std::optional<UserAgent> ua_;
    InboundRequest inbound_;
};

/// The peer's requests in one dialog, from the moment that was formed. Once this is dropped they are answered 481.
class DialogSubscription {
public:
    explicit DialogSubscription(std::shared_ptr<LiveDialog> dialog);
    DialogSubscription(DialogSubscription&&) = default;
    ~DialogSubscription();

    /// Nothing at the stop, or once the dialog is closed or the engine has stopped.
    Task<std::optional<InDialogRequest>> next(StopToken stop = {}) const;
    /// One that has arrived already.
    std::optional<InDialogRequest> try_next() const;

private:
    std::shared_ptr<LiveDialog> dialog_;
};

/// `Lost`: the peer answered a request of ours 481, or nobody answered one at all, and so it no longer knows the
/// dialog or is gone (RFC 3261 section 12.2.1.2); no BYE is owed. `TimedOut`: a re-INVITE or UPDATE of ours was
/// answered 408 on the path, or a session refresh not at all (RFC 4028 section 10); a BYE is owed.
BOOST_DEFINE_ENUM_CLASS(DialogEnd, PeerBye, NoAck, Lost, TimedOut, Closed)

/// What a request of the peer's gets in place of being carried out.
struct Refusal {
    StatusCode status;
    Headers headers;
};

/// 500 with a Retry-After of up to 10 s: the peer's earlier offer is still being answered (RFC 3261 section 14.2).
Refusal answer_later();

/// What a call says to an UPDATE of the peer's (RFC 3311).
struct UpdateAnswer {
    StatusCode status = status::ok;
    Headers headers;
    /// The answer to an offer that it carried.
    std::optional<Body> body;
};

/// An established dialog, known to its endpoint until it is closed or dropped. Made by `SipEndpoint::open_dialog`
/// and `IncomingCall::accept`; used and dropped on the endpoint's strand.
class LiveDialog : public std::enable_shared_from_this<LiveDialog> {
public:
    /// Answers an UPDATE; without a handler it is answered 200.
    using UpdateHandler = std::function<UpdateAnswer(const Request& update)>;
    /// Gets the body of the ACK for a 2xx of ours: the answer, where that 2xx made the offer.
    using AckHandler = std::function<void(std::string_view body)>;

    LiveDialog(std::shared_ptr<SipEndpoint> endpoint, Dialog dialog, SocketAddress destination);
    LiveDialog(const LiveDialog&) = delete;
    LiveDialog& operator=(const LiveDialog&) = delete;
    ~LiveDialog();

    DialogId id() const { return dialog_.id(); }
    const Dialog& dialog() const { return dialog_; }
    const std::shared_ptr<SipEndpoint>& endpoint() const { return endpoint_; }

    /// Fires at the peer's BYE, when our 2xx got no ACK (the BYE is then sent from here), when a request of ours is
    /// answered 481 or not at all, when a re-INVITE or UPDATE is answered 408, and at `close`.
    const StopToken& end_token() const { return ended_.token(); }
    /// Whichever of those came first.
    std::optional<DialogEnd> end_reason() const { return end_reason_; }
    /// The endpoint forgets the dialog. Sends no BYE.
    void close();

    /// Requests leave one at a time, in the order of their CSeq: hold the turn while making and sending one.
    Task<AsyncMutex::Guard> take_turn() const { return turn_.lock(); }

    /// Sends a request with the next CSeq, and once more with credentials when the account's server challenges it; a
    /// 2xx to a re-INVITE is acknowledged. `TimedOut` when no final response comes in 32 s, which ends the dialog as
    /// a 481 does where nothing at all came; `CallEnded` when the dialog ends or the engine stops first. A 408 ends
    /// it only after a re-INVITE or UPDATE. A body's Content-Type is one of the extra headers. The dialog outlives
    /// the call.
    Task<DialogResponse> send(const AsyncMutex::Guard& turn, std::string method, Headers extra_headers = {},
                              std::string body = {});
    /// The same, in a turn of its own.
    Task<DialogResponse> request(std::string method, Headers extra_headers = {}, std::string body = {});
    /// False when the BYE is not answered 2xx. None is sent once the dialog is hung up. It leaves at once, without
    /// waiting for its turn, and the requests that are under way or waiting end without a response.
    Task<bool> bye();
    /// The same, for a dialog that leaves no call to carry on: nobody waits for the far end to answer it.
    void bye_unwaited();
    /// By either side, or forgotten by the peer or gone (`DialogEnd::Lost`): no BYE is owed.
    bool is_hung_up() const {
        return hanging_up_.requested() || end_reason_ == DialogEnd::PeerBye || end_reason_ == DialogEnd::Lost;
    }
    /// Hung up, or ended in any other way: no request of ours is sent in it any more.
    bool is_over() const { return over_.requested(); }
    const StopToken& over_token() const { return over_.token(); }

    /// Keeps the CSeq of a request of the peer's as its last. False, and nothing kept, for one below the last, which
    /// is refused and changes nothing (RFC 3261 section 12.2.2).
    bool record_remote_cseq(const Request& request);
    /// One offer at a time, whatever request carries it (RFC 3261 section 14, RFC 3264 section 4, RFC 3311 section
    /// 5.2): what a re-INVITE, or an UPDATE with an offer, gets while another offer is without its answer.
    std::optional<Refusal> refusal_of_offer(const Request& request) const;

    /// Once for each dialog.
    DialogSubscription subscribe() { return DialogSubscription(shared_from_this()); }
    /// The handlers are dropped at `close`.
    void on_update(UpdateHandler handler) { on_update_ = std::move(handler); }
    void on_ack(AckHandler handler) { on_ack_ = std::move(handler); }

private:
    friend DialogSubscription;
    friend InDialogRequest;
    friend SipEndpoint;
    friend class IncomingCall;

    static Task<> await_ack(std::weak_ptr<LiveDialog> weak, OneShot<std::string> acknowledgement);

    void end(DialogEnd reason);
    void stop_listening();
    void refresh_target(const Headers& headers);
    std::optional<Response> build_answer(const Request& request, StatusCode status, const Headers& extra_headers,
                                         std::optional<Body> body) const;
    bool respond(const InboundRequest& inbound, const Response& response);
    bool refuse(const InboundRequest& inbound, const Refusal& refusal);
    Task<DialogResponse> transmit(std::string method, Headers extra_headers, std::string body, StopToken stop);
    Task<DialogResponse> exchange(Request request, StopToken stop);

    std::shared_ptr<SipEndpoint> endpoint_;
    Dialog dialog_;
    SocketAddress destination_;
    AsyncMutex turn_;
    StopSource ended_;
    std::optional<DialogEnd> end_reason_;
    Queue<InboundRequest> requests_;
    UpdateHandler on_update_;
    AckHandler on_ack_;
    StopSource hanging_up_;
    StopSource over_{ended_.token(), hanging_up_.token()};
    /// Set once our last 2xx to an INVITE needs no more repeating.
    std::optional<Flag> answer_settled_;
    /// The offers that are without their answers: ours in a re-INVITE, ours in a 2xx to an INVITE that had none
    /// (its ACK answers), and the peer's in a re-INVITE that we have not answered yet, by its CSeq.
    bool inviting_ = false;
    bool offer_in_our_answer_ = false;
    std::optional<uint32_t> peer_invite_;
};

} // namespace tarnvel::sip
