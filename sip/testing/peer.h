#pragma once

#include "sip/endpoint.h"

namespace tarnvel::sip::testing {

/// The far end of an endpoint on loopback. It has no transactions: it sends only what the test says.
class Peer {
public:
    explicit Peer(const Executor& executor, const asio::ip::address_v4& address = asio::ip::address_v4::loopback());

    /// Serves an endpoint that somebody else starts. What the peer sends goes to whoever it last heard from, or
    /// before that to `far_end`.
    void listen(const std::optional<SocketAddress>& far_end = {});
    /// Starts an endpoint for alice@example.test, password "secret", whose server is this peer.
    Task<std::shared_ptr<SipEndpoint>> start();
    /// Shuts that endpoint down too.
    Task<> stop();

    const SocketAddress& address() const { return transport_.local_address(); }

    void send(const Message& message);
    void send_raw(std::string_view datagram);
    /// Answers with the tag "bob" and a Contact.
    void reply(const Request& request, StatusCode status, const Headers& extra_headers = {}, std::string sdp = {});

    /// Each throws when nothing comes within a minute, or something else does.
    Task<Request> expect_request(std::string method);
    Task<Response> expect_response(StatusCode status);
    /// Waits that long, and gives the milliseconds since `start` at which messages have arrived unread.
    Task<std::vector<int64_t>> arrivals_within(Duration span);

    /// A new INVITE from bob, with a usable offer.
    Request invite() const;

private:
    struct Arrival {
        Message message;
        Instant at;
    };

    Task<> receive_loop();
    Task<Message> next();

    UdpTransport transport_;
    std::shared_ptr<SipEndpoint> endpoint_;
    SocketAddress far_end_;
    Instant started_ = now();
    Queue<Arrival> arrivals_;
    TaskGroup tasks_;
};

} // namespace tarnvel::sip::testing
