#pragma once

#include "sip/stack/digest.h"
#include "sip/stack/engine.h"

namespace tarnvel::sip {

/// A request of ours that is under way. Dropping it only stops following it.
class ClientTransaction {
public:
    ClientTransaction(ClientTransaction&&) = default;
    ClientTransaction& operator=(ClientTransaction&&) = default;
    ~ClientTransaction() = default;

    /// Passes over provisional responses. Nothing when the transaction timed out, the engine stopped, or the stop or
    /// the deadline came first; in the last two cases it can be asked again.
    Task<std::optional<Response>> final_response(StopToken stop = {}, Instant deadline = never);

    /// Cancels an INVITE: at once, or when `final_response` meets the first provisional response (RFC 3261 section
    /// 9.1). Its final response, most often 487, is still to be awaited; 32 s after the CANCEL it times out.
    void cancel();

    /// Whether any response has come, a provisional one included.
    bool heard_from() const { return heard_from_; }
    /// Why the transport can never carry the request, which then has a 503 of our own for its final response. An
    /// error of the moment leaves it to be sent again, and sets nothing here.
    const std::optional<Error>& unsent() const { return *unsent_; }

    /// Sends the ACK for an INVITE's 2xx, and again whenever that is repeated in the next 32 s.
    void acknowledge(const Request& ack) const { engine_->send_ack(key_, ack); }

    /// The description that the first provisional response of an early dialog carried, by its To tag: where the 2xx
    /// of that dialog has none, it is the answer (RFC 3261 section 13.2.1).
    std::optional<std::string_view> early_description(std::string_view to_tag) const;

private:
    friend class UserAgent;

    ClientTransaction(std::shared_ptr<Engine> engine, TransactionKey key, Request request, SocketAddress destination,
                      Engine::ClientEvents events);
    void send_cancel_when_due();
    void note_description(const Response& provisional);

    std::shared_ptr<Engine> engine_;
    TransactionKey key_;
    Request request_;
    SocketAddress destination_;
    Queue<Response> responses_;
    std::shared_ptr<const std::optional<Error>> unsent_;
    bool cancel_requested_ = false;
    bool proceeding_ = false;
    bool heard_from_ = false;
    bool cancel_sent_ = false;
    /// Of a few early dialogs: a forking proxy may bring any number.
    std::map<std::string, std::string, std::less<>> early_descriptions_;
};

/// Starts requests and answers them for one endpoint, on its strand. Copies share one engine.
class UserAgent {
public:
    UserAgent(std::shared_ptr<Engine> engine, std::optional<std::string> name);

    /// Sends the request, with our User-Agent unless it has one. Nothing when the engine has stopped or the request
    /// has no branch.
    std::optional<ClientTransaction> request(Request request, const SocketAddress& destination) const;

    /// False when the engine has stopped.
    bool respond(const TransactionKey& key, const Response& response) const;
    /// The same with nothing but a status. A To without a tag gets `to_tag`.
    bool respond(const InboundRequest& inbound, StatusCode status, const std::optional<std::string>& to_tag = {}) const;

private:
    std::shared_ptr<Engine> engine_;
    std::optional<std::string> name_;
};

} // namespace tarnvel::sip
