#include "base/socket_owner.h"
#include "base/testing/expect.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tarnvel {
namespace {

using asio::ip::tcp;
using testing::must;

TEST(SocketOwner, IsTheSocketThatTheConnectionReachedWhetherOrNotItWasAccepted) {
    asio::io_context io;
    const tcp::endpoint v6_only(asio::ip::make_address("::1"), 0);
    const tcp::endpoint v4(asio::ip::make_address("127.0.0.1"), 0);
    for (const auto& [where, connect_to] : {std::pair{v4, v4}, {v6_only, v6_only}, {tcp::endpoint(tcp::v6(), 0), v4}}) {
        tcp::acceptor listener(io, where);
        tcp::socket client(io);
        client.connect({connect_to.address(), listener.local_endpoint().port()});
        const tcp::endpoint local = client.local_endpoint();
        const tcp::endpoint remote = client.remote_endpoint();
        EXPECT_EQ(must(socket_owner(local, remote)), ::geteuid()) << where;
        tcp::socket accepted = listener.accept();
        EXPECT_EQ(must(socket_owner(local, remote)), ::geteuid()) << where;

        // The listener at the far address is no end of this connection, nor of one from another port.
        EXPECT_EQ(must(socket_owner({local.address(), static_cast<uint16_t>(local.port() ^ 1)}, remote)), std::nullopt)
            << where;
        EXPECT_EQ(must(socket_owner(remote, local)), ::geteuid()) << where;

        // Each end as it closes: the client's lingers a while without its owner.
        client.close();
        accepted.close();
        EXPECT_EQ(must(socket_owner(local, remote)), std::nullopt) << where;
        EXPECT_EQ(must(socket_owner(remote, local)), std::nullopt) << where;
    }
}

} // namespace
} // namespace tarnvel
