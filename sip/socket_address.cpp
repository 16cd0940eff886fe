#include "sip/socket_address.h"

#include <fmt/format.h>

namespace tarnvel::sip {

std::string to_string(const SocketAddress& address) {
    const std::string ip = address.address().to_string();
    return fmt::format("{}:{}", address.address().is_v6() ? '[' + ip + ']' : ip, address.port());
}

} // namespace tarnvel::sip
