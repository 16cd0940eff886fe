#pragma once

#include "base/async/notify.h"
#include "base/async/one_shot.h"
#include "base/async/queue.h"
#include "base/throttled_warning.h"
#include "sip/stack/dialog.h"
#include "sip/stack/transaction.h"
#include "sip/stack/transport.h"

#include <list>
#include <map>

namespace tarnvel::sip {

/// A request that opened a server transaction, or an ACK that belongs to none.
struct InboundRequest {
    TransactionKey key;
    Request request;
    SocketAddress source;
};

/// Runs an endpoint's transactions over its socket. It lives on one strand, where sending is a plain call.
class Engine {
public:
    Engine(UdpTransport transport, const StopToken& shutdown);

    /// Receives and runs the timers until the shutdown or a failure of the socket; then ends every transaction,
    /// closes the socket and closes `inbound`.
    Task<> run();
    void stop() const { stop_.request(); }
    const StopToken& stopped() const { return stop_.token(); }

    const SocketAddress& local_address() const { return transport_.local_address(); }
    /// While it is full nothing is received.
    const Queue<InboundRequest>& inbound() const { return inbound_; }

    /// What a client transaction hands up. The queue gets its responses and closes when it ends.
    struct ClientEvents {
        Queue<Response> responses;
        /// Why the transport can never carry the request, which the transaction then ended with a 503 of its own
        /// (RFC 3261 section 8.1.3.1).
        std::shared_ptr<const std::optional<Error>> unsent;
    };

    /// Opens a client transaction. Nothing once stopped.
    std::optional<ClientEvents> send_request(const TransactionKey& key, Request request,
                                             const SocketAddress& destination);
    /// For the 2xx of that INVITE client transaction, which repeats it as needed.
    void send_ack(const TransactionKey& invite, const Request& ack);
    void on_cancel_sent(const TransactionKey& invite);

    /// Ends a server transaction that is to get no answer, so that a repeat of its request comes up as new.
    void forget(const TransactionKey& key);
    /// RFC 3261 section 8.2.2.2: the server transaction of another INVITE with the same Call-ID, From tag and CSeq,
    /// on another branch, still lives, whatever its answer was.
    bool has_merged_copy(const InboundRequest& invite) const;

    /// To the address that the request came from. False once stopped.
    bool send_response(const TransactionKey& key, const Response& response);
    /// Gets the ACK's body when the 2xx of that INVITE server transaction is acknowledged, and is closed when it never
    /// is.
    OneShot<std::string> acknowledgement(const TransactionKey& invite) const;

    /// For the lines that those who reach this socket can cause as often as they like: the account is their source.
    ThrottledLog& throttled_log() { return throttled_log_; }

private:
    /// The ACK for a 2xx has a branch of its own; it is known by its dialog and its CSeq number.
    using AckKey = std::pair<DialogId, uint32_t>;
    using Timers = std::multimap<Instant, std::pair<TransactionKey, TimerKind>>;
    /// The server transactions that only wait for repeats of a request they have answered, oldest first.
    using Lingering = std::list<TransactionKey>;
    /// An INVITE's Call-ID, From tag and CSeq number.
    using Origin = std::tuple<std::string, std::string, uint32_t>;
    using Invites = std::multimap<Origin, TransactionKey>;

    struct Entry {
        std::unique_ptr<Transaction> transaction;
        SocketAddress peer;
        std::map<TimerKind, Timers::iterator> timers;
        Queue<Response> responses{};
        std::shared_ptr<std::optional<Error>> unsent = std::make_shared<std::optional<Error>>();
        OneShot<std::string> acknowledgement;
        std::optional<AckKey> ack_key;
        std::optional<Lingering::iterator> lingering;
        /// Of an INVITE server transaction.
        std::optional<Invites::iterator> invite;
    };
    using Entries = std::map<TransactionKey, Entry>;

    static std::optional<AckKey> ack_key_of(const Headers& headers);
    static Origin origin_of(const Request& invite);

    Task<> receive_loop();
    Task<> timer_loop();
    void on_response(const Response& response);
    std::optional<InboundRequest> on_request(Request request, const SocketAddress& source);
    void on_final_response_sent(const TransactionKey& key, const Response& response);

    /// Gives the input to that transaction and carries out what it says. False when there is none.
    template <class Input>
    bool feed(const TransactionKey& key, Input input);
    void carry_out(Entries::iterator position, TransactionActions actions);
    /// The transport's error for a request of ours that it can never carry, which fails its transaction.
    std::optional<Error> send(const Message& message, const TransactionKey& key, const SocketAddress& peer);
    void fail_unsent(Entries::iterator position, const Request& request, Error error);
    void cancel_timer(Entry& entry, TimerKind kind);
    void remove(Entries::iterator position);

    UdpTransport transport_;
    StopSource stop_;
    Queue<InboundRequest> inbound_;
    Entries transactions_;
    std::map<AckKey, TransactionKey> accepted_;
    Lingering lingering_;
    Invites invites_;
    Timers timers_;
    Notify timers_changed_;
    ThrottledLog throttled_log_;
};

} // namespace tarnvel::sip
