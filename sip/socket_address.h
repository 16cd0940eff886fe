#pragma once

#include "base/async/task.h"

#include <boost/asio/ip/udp.hpp>

#include <string>

namespace tarnvel::sip {

using SocketAddress = asio::ip::udp::endpoint;

/// "192.0.2.1:5060" or "[2001:db8::1]:5060".
std::string to_string(const SocketAddress& address);

} // namespace tarnvel::sip
