#include "sip/stack/transport.h"

#include "base/log.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::stack::transport"};

constexpr size_t max_datagram_size = 65535;

/// A digest response and the nonce beside it are all that guessing the password off line takes.
std::string mask_digest_responses(std::string_view text) {
    constexpr std::string_view name = "response";
    constexpr std::string_view white_space = " \t\r\n";
    const std::string lower = to_lower(text);
    std::string masked;
    size_t copied = 0;
    for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, std::max(at + 1, copied))) {
        const size_t equals = text.find_first_not_of(white_space, at + name.size());
        if (equals != std::string::npos && text[equals] == '=') {
            const size_t value = std::min(text.find_first_not_of(" \t\r\n\"", equals + 1), text.size());
            masked += text.substr(copied, value - copied);
            masked += "***";
            copied = std::min(text.find_first_of("\", \t\r\n", value), text.size());
        }
    }
    return masked.append(text.substr(copied));
}

void log_datagram(fmt::format_string<const std::string&> heading, std::string_view field, const SocketAddress& peer,
                  std::string_view bytes) {
    if (logger.enabled(LogLevel::Debug)) {
        const std::string address = to_string(peer);
        const std::string text = to_valid_utf8(mask_digest_responses(bytes));
        logger.debug(fmt::format("\n{}\n{}", fmt::format(heading, address),
                                 text.substr(0, text.find_last_not_of(" \t\r\n") + 1)),
                     {{field, address}, {"bytes", bytes.size()}});
    }
}

} // namespace

UdpTransport::UdpTransport(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), local_address_(socket_.local_endpoint()), buffer_(max_datagram_size, '\0') {}

Result<UdpTransport> UdpTransport::bind(const Executor& executor, const SocketAddress& address) {
    try {
        asio::ip::udp::socket socket(executor, address);
        socket.non_blocking(true);
        return UdpTransport(std::move(socket));
    } catch (const boost::system::system_error& failure) {
        return fail(Error(failure.code()));
    }
}

Task<Result<ReceivedMessage>> UdpTransport::receive() {
    for (;;) {
        SocketAddress source;
        const auto [error, size] = co_await socket_.async_receive_from(asio::buffer(buffer_), source, use_task);
        if (error) {
            co_return fail(Error(error));
        }
        const std::string_view datagram(buffer_.data(), size);
        log_datagram("<<< RECV from {} <<<", "src", source, datagram);
        if (auto message = parse_message(datagram)) {
            co_return ReceivedMessage{std::move(*message), source};
        }
        const std::string from = to_string(source);
        logger.trace("dropping unparseable datagram", {{"src", from}, {"bytes", size}});
        logger.debug("^ datagram above was unparseable; dropped", {{"src", from}, {"bytes", size}});
    }
}

Result<> UdpTransport::send(const Message& message, const SocketAddress& destination) {
    const std::string text = print_message(message);
    log_datagram(">>> SEND to {} >>>", "dst", destination, text);
    boost::system::error_code error;
    socket_.send_to(asio::buffer(text), destination, 0, error);
    if (error) {
        return fail(Error(error));
    }
    return {};
}

void UdpTransport::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

} // namespace tarnvel::sip
