/*
 * The SIP transactions as state machines that touch neither socket nor clock: each input returns a
 * list of actions, which the caller must carry out in order. The factories pick one of four
 * machines by side and method, and the keys lead later messages back to it. Three of them share a
 * helper that repeats a message. The Expire timer ends any of them, so its length in each state
 * decides how long late repeats are still recognised.
 */
#include "sip/stack/transaction.h"

#include "sip/stack/builders.h"

#include <map>

namespace tarnvel::sip {
namespace {

using namespace action;
using enum TimerKind;

constexpr Duration timer_d = 32s;
/// A forking proxy sends one 2xx for each phone that answers. Beyond these, further ones are ignored: they would only
/// cost a BYE transaction each.
constexpr size_t max_further_answers = 16;

std::optional<TransactionKey> key_of(const Headers& headers, const std::string& method) {
    const auto via = headers.read<Via>("Via");
    const auto branch = via ? find_parameter(via->parameters, "branch") : std::nullopt;
    if (!branch) {
        return std::nullopt;
    }
    // An ACK is filed under INVITE, so that the ACK of a failure, which has the same branch, finds
    // the INVITE's transaction. A CANCEL shares that branch too, but keeps its own method and so
    // gets a transaction of its own.
    return TransactionKey{*branch, via->sent_by.to_string(), method == method::ack ? method::invite : method};
}

// Applied both to a request we send and to the response that returns, so that the two keys are
// equal. The empty field also keeps client keys apart from server keys in one map.
std::optional<TransactionKey> without_sent_by(std::optional<TransactionKey> key) {
    if (key) {
        key->sent_by.clear();
    }
    return key;
}

std::optional<std::string> to_tag(const Headers& headers) {
    const auto to = headers.read<NameAddr>("To");
    return to ? to->tag() : std::nullopt;
}

/// Sends a message again and again, at intervals that double from T1 up to a ceiling, for 64 times T1.
class Retransmission {
public:
    Retransmission(Message message, Duration ceiling) : message_(std::move(message)), ceiling_(ceiling) {}

    const Message& message() const { return message_; }
    // Takes effect at the next repeat, as the running timer is left alone. From then on the
    // doubling is cut back to the ceiling each time.
    void slow_down() { interval_ = ceiling_; }

    TransactionActions start() const {
        return {Send{message_}, StartTimer{Retransmit, interval_}, StartTimer{Expire, transaction_timeout}};
    }

    TransactionActions repeat() {
        // The first wait is T1, set by start(); doubling before arming makes the next ones 2, 4
        // and 8 times T1, up to the ceiling. Expire is not restarted here, so repeats do not
        // prolong the whole.
        interval_ = std::min(2 * interval_, ceiling_);
        return {Send{message_}, StartTimer{Retransmit, interval_}};
    }

private:
    Message message_;
    Duration ceiling_;
    Duration interval_ = t1;
};

/// RFC 3261 section 17.1.1 and RFC 6026 section 7.2.
class InviteClient final : public Transaction {
public:
    // With the whole timeout as ceiling the intervals of an INVITE simply go on doubling, since
    // Expire comes first.
    explicit InviteClient(Request invite) : sending_(std::move(invite), transaction_timeout) {}

    TransactionActions start() override { return sending_.start(); }
    TransactionActions retransmit() override { return sending_.repeat(); }

    TransactionActions on_response(const Response& response) override {
        if (response.is_provisional()) {
            return on_provisional(response);
        }
        return response.is_success() ? on_success(response) : on_failure(response);
    }

    TransactionActions send_ack(const Request& ack) override {
        // Kept so that each repeat of the 2xx can be answered here without asking the caller
        // again.
        ack_ = ack;
        return {Send{ack}};
    }

    TransactionActions on_cancel_sent() override {
        // The first provisional response cancelled Expire, so a cancelled INVITE that gets no
        // final response would otherwise stay for good. While Calling, Expire still runs; after a
        // final response it has been set anew.
        if (state_ != State::Proceeding) {
            return {};
        }
        return {StartTimer{Expire, transaction_timeout}};
    }

private:
    enum class State { Calling, Proceeding, Accepted, Completed };

    bool awaits_final() const { return state_ == State::Calling || state_ == State::Proceeding; }

    TransactionActions on_provisional(const Response& response) {
        if (state_ == State::Calling) {
            state_ = State::Proceeding;
            // The peer has the INVITE and may ring for as long as it likes, so both the repeats
            // and the time limit stop.
            return {CancelTimer{Retransmit}, CancelTimer{Expire}, DeliverResponse{response}};
        }
        return awaits_final() ? TransactionActions{DeliverResponse{response}} : TransactionActions{};
    }

    // The first 2xx makes the call, and only its repeats get the call's ACK: a 2xx of another fork is another dialog's.
    TransactionActions on_success(const Response& response) {
        const auto tag = to_tag(response.headers);
        if (awaits_final()) {
            state_ = State::Accepted;
            accepted_tag_ = tag;
            // The transaction stays on for the full timeout to catch repeats of this 2xx and those
            // of other forks.
            return {CancelTimer{Retransmit}, DeliverResponse{response}, StartTimer{Expire, transaction_timeout}};
        }
        if (state_ != State::Accepted) {
            return {};
        }
        if (tag == accepted_tag_) {
            // A repeat may come before the caller has supplied its ACK; then there is nothing to
            // send yet.
            return ack_ ? TransactionActions{Send{*ack_}} : TransactionActions{};
        }
        return tag ? on_further_answer(response, *tag) : TransactionActions{};
    }

    /// RFC 3261 section 13.2.2.4: a further 2xx is acknowledged like the first, every time it comes, and its dialog
    /// ended at once with a BYE, through its own route set.
    TransactionActions on_further_answer(const Response& response, const std::string& tag) {
        // Looked up before the limit is checked, so the known forks are still acknowledged when
        // the map is full. A repeat gets the ACK alone, as the BYE has already gone out.
        if (const auto known = further_acks_.find(tag); known != further_acks_.end()) {
            return {Send{known->second}};
        }
        const auto& invite = std::get<Request>(sending_.message());
        const auto contact = invite.headers.read<NameAddr>("Contact");
        // Only an INVITE outside a dialog can fork; a re-INVITE answered from another dialog is plainly wrong.
        const bool forks = !to_tag(invite.headers);
        const auto dialog = forks && contact && further_acks_.size() < max_further_answers
                                ? dialog_from_uac_response(invite, response, contact->uri)
                                : std::nullopt;
        if (!dialog) {
            return {};
        }
        Headers extra_headers;
        if (const auto user_agent = invite.headers.get("User-Agent")) {
            extra_headers.add("User-Agent", std::string(*user_agent));
        }
        // The ACK takes the INVITE's CSeq number and the BYE the next one: with an INVITE of 5,
        // the ACK has 5 and the BYE 6.
        const Request& ack = further_acks_.emplace(tag, build_ack(*dialog, dialog->local_cseq)).first->second;
        return {Send{ack},
                SendBye{build_in_dialog_request(*dialog, method::bye, dialog->local_cseq + 1, extra_headers)}};
    }

    TransactionActions on_failure(const Response& response) {
        auto ack = build_failure_ack(std::get<Request>(sending_.message()), response);
        if (!ack || state_ == State::Accepted) {
            return {};
        }
        // The exchange gives the state before this response: the first failure is delivered, while
        // a repeat only gets the ACK again.
        if (std::exchange(state_, State::Completed) == State::Completed) {
            return {Send{*ack}};
        }
        // Restarting Expire replaces what was left of the INVITE's own time, leaving a fresh
        // period in which to acknowledge repeats.
        return {CancelTimer{Retransmit}, Send{*ack}, DeliverResponse{response}, StartTimer{Expire, timer_d}};
    }

    Retransmission sending_;
    State state_ = State::Calling;
    std::optional<std::string> accepted_tag_;
    std::optional<Request> ack_;
    /// By the To tag of each further 2xx.
    std::map<std::string, Request> further_acks_;
};

/// RFC 3261 section 17.1.2.
class NonInviteClient final : public Transaction {
public:
    explicit NonInviteClient(Request request) : sending_(std::move(request), t2) {}

    TransactionActions start() override { return sending_.start(); }
    TransactionActions retransmit() override { return sending_.repeat(); }

    TransactionActions on_response(const Response& response) override {
        if (completed_) {
            return {};
        }
        if (response.is_provisional()) {
            // Unlike for an INVITE, the repeats only slow down and Expire runs on, so a request
            // that gets nothing but provisional responses still times out.
            sending_.slow_down();
            return {DeliverResponse{response}};
        }
        completed_ = true;
        // Stays for T4 so that late copies of the final response are absorbed here.
        return {CancelTimer{Retransmit}, DeliverResponse{response}, StartTimer{Expire, t4}};
    }

private:
    Retransmission sending_;
    bool completed_ = false;
};

/// RFC 3261 section 17.2.1 and RFC 6026 section 7.1. It also repeats a 2xx until its ACK (section 13.3.1.4).
class InviteServer final : public Transaction {
public:
    // `final_` is set by then, because the Retransmit timer is first started by the final
    // response. Before that no timer runs at all, so the transaction stays until it is answered or
    // forgotten.
    TransactionActions retransmit() override { return final_->repeat(); }

    TransactionActions on_request(const Request& request) override {
        if (request.method == method::ack) {
            return on_ack(request);
        }
        if (state_ == State::Proceeding && provisional_) {
            return {Send{*provisional_}};
        }
        // A repeated INVITE gets the failure again at once. After a 2xx it gets nothing here, as
        // the timer already repeats that.
        return state_ == State::Completed ? TransactionActions{Send{final_->message()}} : TransactionActions{};
    }

    TransactionActions send_response(const Response& response) override {
        // The first final response stands; whatever comes after it, provisional or final, is
        // ignored.
        if (state_ != State::Proceeding) {
            return {};
        }
        if (response.is_provisional()) {
            provisional_ = response;
            return {Send{response}};
        }
        state_ = response.is_success() ? State::Accepted : State::Completed;
        // A 2xx and a failure are repeated alike, until the ACK comes or Expire ends the
        // transaction.
        return final_.emplace(response, t2).start();
    }

private:
    enum class State { Proceeding, Accepted, Completed, Confirmed };

    TransactionActions on_ack(const Request& ack) {
        if (state_ == State::Accepted) {
            state_ = State::Confirmed;
            // Expire is left running, so repeats of the INVITE are still absorbed for the rest of
            // its time. A second ACK finds the state Confirmed and does not report again.
            return {CancelTimer{Retransmit}, Acknowledged{ack.body}};
        }
        if (state_ == State::Completed) {
            state_ = State::Confirmed;
            // All that can still come is a late copy of the ACK, so a short wait replaces the rest
            // of the timeout.
            return {CancelTimer{Retransmit}, StartTimer{Expire, t4}};
        }
        return {};
    }

    State state_ = State::Proceeding;
    std::optional<Response> provisional_;
    std::optional<Retransmission> final_;
};

/// RFC 3261 section 17.2.2.
class NonInviteServer final : public Transaction {
public:
    TransactionActions on_request(const Request&) override {
        // Before the first response a repeat is absorbed in silence, as the request is already
        // being handled.
        return last_ ? TransactionActions{Send{*last_}} : TransactionActions{};
    }

    TransactionActions send_response(const Response& response) override {
        if (last_ && !last_->is_provisional()) {
            return {};
        }
        last_ = response;
        if (response.is_provisional()) {
            return {Send{response}};
        }
        // There is no timer for repeats: the client repeats its request, and each copy gets the
        // stored response until Expire.
        return {Send{response}, StartTimer{Expire, transaction_timeout}};
    }

private:
    std::optional<Response> last_;
};

} // namespace

std::optional<TransactionKey> TransactionKey::from_request(const Request& request) {
    return key_of(request.headers, request.method);
}

std::optional<TransactionKey> TransactionKey::for_client(const Request& request) {
    return without_sent_by(from_request(request));
}

std::optional<TransactionKey> TransactionKey::from_response(const Response& response) {
    const auto cseq = response.headers.read<CSeq>("CSeq");
    // A response has no method of its own, so the CSeq supplies it. This tells the 200 of a CANCEL
    // from the final response of its INVITE, which has the same branch.
    return without_sent_by(cseq ? key_of(response.headers, cseq->method) : std::nullopt);
}

std::unique_ptr<Transaction> Transaction::client(Request request) {
    if (request.method == method::invite) {
        return std::make_unique<InviteClient>(std::move(request));
    }
    return std::make_unique<NonInviteClient>(std::move(request));
}

std::unique_ptr<Transaction> Transaction::server(const Request& request) {
    if (request.method == method::invite) {
        return std::make_unique<InviteServer>();
    }
    return std::make_unique<NonInviteServer>();
}

TransactionActions Transaction::on_timer(TimerKind kind) {
    return kind == Retransmit ? retransmit() : TransactionActions{Terminated{}};
}

} // namespace tarnvel::sip
