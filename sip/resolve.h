#pragma once

#include "sip/account_config.h"
#include "sip/srv_query.h"

/// Finds an account's server, and our own address toward it.
namespace tarnvel::sip {

struct ResolvePlan {
    /// Asked first, when there is one; `host` and `port` then serve only if it has no records.
    std::optional<std::string> query_name;
    std::string host;
    uint16_t port;

    bool operator==(const ResolvePlan&) const = default;
};

/// An explicit port or an IP address needs no SRV query.
ResolvePlan srv_name(const SipAccountConfig& config);

/// In the order of RFC 2782; the seed decides the weighted choices.
std::vector<SrvTarget> order_srv_targets(std::vector<SrvTarget> targets, uint64_t seed);

struct ResolvedServer {
    /// Where our requests go.
    SocketAddress address;
    /// Every address of every SRV target, or of the host: a provider may send from any of them.
    std::vector<asio::ip::address> provider_addresses;
};

/// Of a name's addresses only those of IPv4 count, as our sockets and our SDP are IPv4. Nothing when there is none.
/// Fails at once at the stop.
Task<Result<std::optional<ResolvedServer>>> resolve_sip_server(SipAccountConfig config, uint64_t seed, StopToken stop);

/// The address that the system would send from. Sends nothing.
Result<asio::ip::address> local_ip_toward(const Executor& executor, const SocketAddress& server);

} // namespace tarnvel::sip
