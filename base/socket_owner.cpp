#include "base/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tarnvel {
namespace {

using asio::ip::address;

struct Descriptor {
    explicit Descriptor(int value) : value(value) {}
    Descriptor(const Descriptor&) = delete;
    ~Descriptor() {
        if (value >= 0) {
            ::close(value);
        }
    }
    int value;
};

/// An IPv4 connection's end has the IPv4 address, whichever family its socket is of.
address unmapped(const address& where) {
    if (where.is_v6() && where.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, where.to_v6());
    }
    return where;
}

address read_address(uint8_t family, const __be32 (&words)[4]) {
    if (family == AF_INET) {
        asio::ip::address_v4::bytes_type bytes{};
        std::memcpy(bytes.data(), words, bytes.size());
        return asio::ip::make_address_v4(bytes);
    }
    asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), words, bytes.size());
    return unmapped(asio::ip::make_address_v6(bytes));
}

void put_address(const address& where, __be32 (&words)[4]) {
    if (where.is_v4()) {
        const auto bytes = where.to_v4().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    } else {
        const auto bytes = where.to_v6().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    }
}

} // namespace

Result<std::optional<uint32_t>> socket_owner(const asio::ip::tcp::endpoint& local,
                                             const asio::ip::tcp::endpoint& remote) {
    const address near = unmapped(local.address());
    const address far = unmapped(remote.address());
    if (near.is_v4() != far.is_v4()) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header = {.nlmsg_len = sizeof(query), .nlmsg_type = SOCK_DIAG_BY_FAMILY, .nlmsg_flags = NLM_F_REQUEST};
    query.request.sdiag_family = far.is_v4() ? AF_INET : AF_INET6;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    // Asked of the far socket: its own end is "source", and its peer, which is ours, "destination".
    query.request.id.idiag_sport = htons(remote.port());
    query.request.id.idiag_dport = htons(local.port());
    put_address(far, query.request.id.idiag_src);
    put_address(near, query.request.id.idiag_dst);
    query.request.id.idiag_cookie[0] = query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.value < 0) {
        return fail(os_error().context("asking the kernel for a socket's owner"));
    }
    sockaddr_nl kernel{.nl_family = AF_NETLINK};
    if (::sendto(diag.value, &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return fail(os_error().context("asking the kernel for a socket's owner"));
    }
    alignas(nlmsghdr) std::array<char, 8192> answer{};
    ssize_t size = 0;
    while ((size = ::recv(diag.value, answer.data(), answer.size(), 0)) < 0 && errno == EINTR) {
    }
    if (size < 0) {
        return fail(os_error().context("asking the kernel for a socket's owner"));
    }
    const auto* message = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (!NLMSG_OK(message, static_cast<unsigned>(size))) {
        return std::nullopt;
    }
    if (message->nlmsg_type == NLMSG_ERROR && message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        // The kernel answers ENOENT for a connection that it does not carry; any other refusal leaves it unknown.
        if (const int refused = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
            refused != 0 && refused != ENOENT) {
            return fail(Error(std::error_code(refused, std::system_category()))
                            .context("asking the kernel for a socket's owner"));
        }
        return std::nullopt;
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    // Where no connection matches, the kernel may answer with the socket that listens at the far address; and one
    // that is closing, which reads nothing more, may be listed without its owner. Only a live end of this very
    // connection counts.
    if (found->idiag_state != TCP_ESTABLISHED || found->id.idiag_dport != query.request.id.idiag_dport ||
        found->id.idiag_sport != query.request.id.idiag_sport ||
        read_address(found->idiag_family, found->id.idiag_dst) != near) {
        return std::nullopt;
    }
    return std::optional(found->idiag_uid);
}

} // namespace tarnvel
