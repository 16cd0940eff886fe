#pragma once

#include "base/async/clock.h"
#include "sip/message/message.h"

#include <compare>
#include <memory>

/// The transaction state machines of RFC 3261 section 17 for an unreliable transport, with the Accepted states of
/// RFC 6026. They own no socket and no timer: each input gives the actions that the engine is to carry out.
namespace tarnvel::sip {

inline constexpr Duration t1 = 500ms;
inline constexpr Duration t2 = 4s;
inline constexpr Duration t4 = 5s;
inline constexpr Duration transaction_timeout = 64 * t1;

/// A server transaction is known by the top Via's branch and sent-by and the method (RFC 3261 section 17.2.3). One of
/// ours is known without the sent-by: a response matches it on the branch and the CSeq method alone (section 17.1.3),
/// as a SIP ALG may rewrite the sent-by on the way.
struct TransactionKey {
    /// Nothing without a top Via that has a branch.
    static std::optional<TransactionKey> from_request(const Request& request);
    static std::optional<TransactionKey> for_client(const Request& request);
    static std::optional<TransactionKey> from_response(const Response& response);

    /// The key of the INVITE that a CANCEL with this key is for.
    TransactionKey for_invite() const { return {branch, sent_by, method::invite}; }
    auto operator<=>(const TransactionKey&) const = default;

    std::string branch;
    /// Empty for a client transaction.
    std::string sent_by;
    /// An ACK counts as INVITE.
    std::string method;
};

/// A transaction runs at most one timer of each kind at a time.
enum class TimerKind {
    /// Timers A, E and G.
    Retransmit,
    /// Timers B, D, F and H to M: the longest that the present state lasts.
    Expire,
};

namespace action {
struct Send {
    Message message;
};
/// Supersedes a running timer of that kind.
struct StartTimer {
    TimerKind kind;
    Duration duration;
};
struct CancelTimer {
    TimerKind kind;
};
struct DeliverResponse {
    Response response;
};
/// Our 2xx to an INVITE was acknowledged.
struct Acknowledged {
    std::string ack_body;
};
/// Ends the dialog of a further 2xx to a forked INVITE (RFC 3261 section 13.2.2.4), in a client transaction of its own
/// that nobody follows.
struct SendBye {
    Request bye;
};
/// The last action: the transaction is to be removed.
struct Terminated {};
} // namespace action

using TransactionAction = std::variant<action::Send, action::StartTimer, action::CancelTimer, action::DeliverResponse,
                                       action::Acknowledged, action::SendBye, action::Terminated>;
using TransactionActions = std::vector<TransactionAction>;

/// An input that does not fit the kind or the state gives no actions.
class Transaction {
public:
    static std::unique_ptr<Transaction> client(Request request);
    static std::unique_ptr<Transaction> server(const Request& request);

    virtual ~Transaction() = default;

    virtual TransactionActions start() { return {}; }
    TransactionActions on_timer(TimerKind kind);

    /// Client: a response has arrived.
    virtual TransactionActions on_response(const Response&) { return {}; }
    /// INVITE client: sends the ACK for its 2xx, now and whenever that is repeated. A 2xx of another fork is
    /// acknowledged and ended by the transaction itself, and never delivered.
    virtual TransactionActions send_ack(const Request&) { return {}; }
    /// INVITE client: a CANCEL has been sent, so the wait for a final response gets a limit (section 9.1).
    virtual TransactionActions on_cancel_sent() { return {}; }

    /// Server: the request has arrived again, or an ACK.
    virtual TransactionActions on_request(const Request&) { return {}; }
    /// Server: our answer. Whatever follows a final one is discarded.
    virtual TransactionActions send_response(const Response&) { return {}; }

private:
    virtual TransactionActions retransmit() { return {}; }
};

} // namespace tarnvel::sip
