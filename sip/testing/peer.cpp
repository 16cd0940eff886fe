#include "sip/testing/peer.h"

#include "base/testing/expect.h"
#include "sip/stack/identifiers.h"

namespace tarnvel::sip::testing {

using tarnvel::testing::must;

Peer::Peer(const Executor& executor, const asio::ip::address_v4& address)
    : transport_(must(UdpTransport::bind(executor, {address, 0}))), tasks_(executor) {}

void Peer::listen(const std::optional<SocketAddress>& far_end) {
    if (far_end) {
        far_end_ = *far_end;
    }
    tasks_.spawn("peer", receive_loop());
}

Task<std::shared_ptr<SipEndpoint>> Peer::start() {
    listen();
    const SipAccountConfig account{.username = "alice",
                                   .password = "secret",
                                   .domain = "example.test",
                                   .server = "127.0.0.1",
                                   .port = address().port()};
    endpoint_ = must(co_await SipEndpoint::create(account, "tests"));
    far_end_ = endpoint_->local_address();
    co_return endpoint_;
}

Task<> Peer::stop() {
    if (endpoint_) {
        co_await endpoint_->shut_down();
    }
    transport_.close();
    co_await tasks_.join();
}

Task<> Peer::receive_loop() {
    while (auto received = co_await transport_.receive()) {
        far_end_ = received->source;
        arrivals_.try_push({std::move(received->message), now()});
    }
}

void Peer::send(const Message& message) {
    must(transport_.send(message, far_end_));
}

void Peer::send_raw(std::string_view datagram) {
    asio::ip::udp::socket(tasks_.executor(), asio::ip::udp::v4()).send_to(asio::buffer(datagram), far_end_);
}

void Peer::reply(const Request& request, StatusCode status, const Headers& extra_headers, std::string sdp) {
    const auto body = sdp.empty() ? std::nullopt : std::optional(Body{std::move(sdp), sdp_content_type});
    Response response =
        must(build_response(request, status, "bob", must(Uri::parse("sip:bob@" + to_string(address()))), body));
    response.headers.append(extra_headers);
    send(response);
}

Task<Message> Peer::next() {
    co_await wait_any(arrivals_, Duration(1min));
    co_return must(arrivals_.try_pop()).message;
}

Task<Request> Peer::expect_request(std::string method) {
    const Message message = co_await next();
    if (const auto* request = std::get_if<Request>(&message); request && request->method == method) {
        co_return *request;
    }
    throw std::runtime_error(fmt::format("expected {}, got {}", method, print_message(message)));
}

Task<Response> Peer::expect_response(StatusCode status) {
    const Message message = co_await next();
    if (const auto* response = std::get_if<Response>(&message); response && response->status == status) {
        co_return *response;
    }
    throw std::runtime_error(fmt::format("expected {}, got {}", status, print_message(message)));
}

Task<std::vector<int64_t>> Peer::arrivals_within(Duration span) {
    co_await wait_any(span);
    std::vector<int64_t> times;
    while (const auto arrival = arrivals_.try_pop()) {
        times.push_back((arrival->at - started_) / 1ms);
    }
    co_return times;
}

Request Peer::invite() const {
    const InviteParams params{.target = must(Uri::parse("sip:alice@example.test")),
                              .local = must(Uri::parse("sip:bob@example.test")),
                              .contact = must(Uri::parse("sip:bob@" + to_string(address()))),
                              .from_tag = "bob",
                              .call_id = new_call_id(),
                              .body = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n"};
    return build_invite(params, 1, address());
}

} // namespace tarnvel::sip::testing
