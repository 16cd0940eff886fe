#pragma once

#include "base/async/task_group.h"
#include "base/throttled_warning.h"
#include "sip/account_config.h"
#include "sip/incoming_call.h"
#include "sip/resolve.h"

#include <set>

namespace tarnvel::sip {

/// The SIP stack of one account: its socket, its transactions, and the dispatch of what arrives. It and all that is
/// made from it are used and dropped on the strand that created it. It runs until it is shut down, whoever holds it.
class SipEndpoint : public std::enable_shared_from_this<SipEndpoint> {
    struct Private {};

public:
    /// Resolves the server, binds a socket on the local address toward it and starts the tasks. `shutdown` ends the
    /// look-up, and later the tasks.
    static Task<Result<std::shared_ptr<SipEndpoint>>>
    create(SipAccountConfig config, std::optional<std::string> user_agent, StopToken shutdown = {});

    SipEndpoint(Private, const Executor& executor, SipAccountConfig config, ResolvedServer server,
                std::shared_ptr<Engine> engine, std::optional<std::string> user_agent);

    /// Answers the INVITEs that are still pending 487, stops the engine, and returns when the socket is closed and
    /// every task has ended. Whoever waits for a response gets none.
    Task<> shut_down();
    /// The engine has been shut down, or its socket has failed.
    const StopToken& stopped() const { return engine_->stopped(); }

    const SipAccountConfig& config() const { return config_; }
    /// Where our requests go.
    const SocketAddress& server() const { return server_; }
    const SocketAddress& local_address() const { return engine_->local_address(); }
    asio::ip::address_v4 local_ip() const { return local_address().address().to_v4(); }
    Result<Uri> contact_uri() const { return config_.contact_uri(local_address()); }
    /// The contact with our `line` parameter, which only the registrar learns. Requests routed to it are let in from
    /// any address, for providers that send from a pool.
    Result<Uri> registered_contact_uri() const;
    const Executor& executor() const { return tasks_.executor(); }
    const UserAgent& ua() const { return ua_; }
    /// For the lines that the account's callers, its provider's address and the far ends of its calls can cause as
    /// often as they like.
    ThrottledLog& throttled_log() const { return engine_->throttled_log(); }

    /// Nothing at the stop, or once the engine has stopped and the calls that were waiting have been taken.
    Task<std::optional<IncomingCall>> next_incoming_call(StopToken stop = {});

    /// From now on the peer's requests in this dialog are routed to it. One that had the same id is closed.
    std::shared_ptr<LiveDialog> open_dialog(Dialog dialog, const SocketAddress& destination);

    /// While one lives, our INVITE with that Call-ID and From tag is under way, and the requests of its early dialogs
    /// are answered (RFC 3261 section 12.1.2).
    class OutgoingInvite {
    public:
        OutgoingInvite(std::shared_ptr<SipEndpoint> endpoint, std::string call_id, std::string local_tag);
        OutgoingInvite(const OutgoingInvite&) = delete;
        OutgoingInvite& operator=(const OutgoingInvite&) = delete;
        ~OutgoingInvite();

    private:
        std::shared_ptr<SipEndpoint> endpoint_;
        std::pair<std::string, std::string> key_;
    };

private:
    friend IncomingCall;
    friend LiveDialog;

    static Task<> run_engine(std::shared_ptr<Engine> engine);
    static Task<> dispatch_loop(std::shared_ptr<SipEndpoint> self);
    /// The provider's backup servers are still being looked up while the line registers with the first.
    static Task<> learn_provider_addresses(std::shared_ptr<SipEndpoint> self, TargetLookups lookups);

    /// Never waits, so a call that is not listening holds up no other: what has no room is refused.
    void dispatch(InboundRequest inbound);
    /// Outside a dialog, only the provider reaches us: a stranger could ring the line for minutes with a datagram.
    bool admits(const InboundRequest& inbound) const;
    void drop_unadmitted(const InboundRequest& inbound);
    /// Keeps the CSeq of a request in a dialog as the peer's last; false, and nothing kept, for one below it, which is
    /// out of order (RFC 3261 section 12.2.2).
    bool record_dialog_cseq(const InboundRequest& inbound);
    void on_invite(InboundRequest inbound);
    /// Nothing for an INVITE without an offer. One that nobody could take is refused before it rings, and the
    /// account's log says why.
    Result<std::optional<RemoteSdp>, Refusal> answerable_offer(const Request& invite) const;
    bool is_merged(const InboundRequest& invite) const;
    void route_into_dialog(const InboundRequest& inbound);
    void on_bye(const InboundRequest& inbound);
    void on_cancel(const InboundRequest& inbound);
    void on_update(const InboundRequest& inbound);
    void answer_early_update(const InboundRequest& inbound, bool offers) const;
    void on_options(const InboundRequest& inbound) const;
    void withdraw(const PendingInvite& invite);
    void respond(const InboundRequest& inbound, StatusCode status) const;
    void refuse_unheard(const InboundRequest& inbound) const;
    LiveDialog* find_dialog(const Request& request) const;
    std::shared_ptr<const PendingInvite> find_early_dialog(const Request& request) const;
    bool in_early_dialog_of_ours(const Request& request) const;

    SipAccountConfig config_;
    SocketAddress server_;
    std::vector<asio::ip::address> provider_addresses_;
    std::string line_token_;
    std::shared_ptr<Engine> engine_;
    UserAgent ua_;
    Queue<std::shared_ptr<const PendingInvite>> incoming_;
    std::map<TransactionKey, std::shared_ptr<const PendingInvite>> pending_invites_;
    /// Each removes itself.
    std::map<DialogId, LiveDialog*> live_dialogs_;
    /// The Call-ID and From tag of each `OutgoingInvite`.
    std::multiset<std::pair<std::string, std::string>> outgoing_invites_;
    TaskGroup tasks_;
};

} // namespace tarnvel::sip
