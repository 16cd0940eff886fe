#pragma once

#include "base/async/task.h"
#include "base/error.h"

#include <boost/asio/ip/tcp.hpp>

namespace tarnvel {

/// The user who owns the socket at the other end of a TCP connection that this machine carries, as the kernel's own
/// table of sockets lists it: the one whose address is the connection's remote end, and whose peer is its local end.
/// Nothing when no socket here is that one, as when the other end is another machine, lies in another network
/// namespace or has closed. An error when the kernel cannot be asked. Blocks briefly.
Result<std::optional<uint32_t>> socket_owner(const asio::ip::tcp::endpoint& local,
                                             const asio::ip::tcp::endpoint& remote);

} // namespace tarnvel
