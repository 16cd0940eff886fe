#include "sip/rtp/socket.h"

#include <sys/socket.h>

namespace tarnvel::sip {

using asio::ip::udp;

std::string RtpDestination::to_string() const {
    return address ? sip::to_string(*address) : "nowhere";
}

Result<std::shared_ptr<RtpSocket>> RtpSocket::bind(const Executor& executor) {
    try {
        return std::make_shared<RtpSocket>(udp::socket(executor, SocketAddress(udp::v4(), 0)));
    } catch (const boost::system::system_error& failure) {
        return fail(Error(failure.code()));
    }
}

RtpSocket::RtpSocket(udp::socket socket)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      descriptor_(socket_.native_handle()),
      local_address_(socket_.local_endpoint()) {}

RtpDestination RtpSocket::destination() const {
    const std::scoped_lock lock(mutex_);
    return destination_;
}

void RtpSocket::set_destination(const RtpDestination& destination) {
    const std::scoped_lock lock(mutex_);
    const uint64_t description = destination_.description + 1;
    destination_ = destination;
    destination_.description = description;
}

Result<> RtpSocket::send(std::span<const uint8_t> datagram, const SocketAddress& to) const {
    // The descriptor, unlike Asio's socket object, may be used by several threads at once.
    if (::sendto(descriptor_, datagram.data(), datagram.size(), MSG_DONTWAIT, to.data(),
                 static_cast<socklen_t>(to.size())) < 0) {
        return fail(os_error());
    }
    return {};
}

Task<Result<std::optional<ReceivedDatagram>>> RtpSocket::receive(std::span<uint8_t> buffer, StopToken stop) {
    if (stop.requested()) {
        co_return std::nullopt;
    }
    const OnStop interrupt(stop, executor_, [this] { socket_.cancel(); });
    ReceivedDatagram received;
    const auto [error, size] =
        co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), received.source, use_task);
    if (stop.requested()) {
        co_return std::nullopt;
    }
    if (error) {
        co_return fail(Error(error));
    }
    received.size = size;
    co_return received;
}

void RtpSocket::discard_received() const {
    std::array<uint8_t, 1> unread{};
    // A datagram longer than the buffer is dropped whole.
    while (::recv(descriptor_, unread.data(), unread.size(), MSG_DONTWAIT) >= 0) {
    }
}

} // namespace tarnvel::sip
