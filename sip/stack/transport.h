#pragma once

#include "base/async/stop.h"
#include "sip/message/message.h"
#include "sip/socket_address.h"

namespace tarnvel::sip {

struct ReceivedMessage {
    Message message;
    SocketAddress source;
};

/// An endpoint's UDP socket. Every datagram is logged at debug level, with digest responses masked.
class UdpTransport {
public:
    static Result<UdpTransport> bind(const Executor& executor, const SocketAddress& address);

    const SocketAddress& local_address() const { return local_address_; }

    /// The next datagram that parses. Fails when the socket does, or is closed. One task at a time calls it.
    Task<Result<ReceivedMessage>> receive();
    /// Never waits: a datagram that the system has no room for is an error, and lost like any other.
    Result<> send(const Message& message, const SocketAddress& destination);
    void close();

private:
    explicit UdpTransport(asio::ip::udp::socket socket);

    asio::ip::udp::socket socket_;
    SocketAddress local_address_;
    std::string buffer_;
};

} // namespace tarnvel::sip
