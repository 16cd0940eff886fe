#include "sip/resolve.h"

#include "base/async/blocking.h"
#include "base/c_handle.h"
#include "base/log.h"

#include <netdb.h>

#include <algorithm>

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::resolve"};

constexpr uint16_t default_port = 5060;

using Resolved = Result<std::optional<ResolvedServer>>;

class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        uint64_t z = state_ += 0x9E3779B97F4A7C15;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }

private:
    uint64_t state_;
};

size_t choose_by_weight(std::span<const SrvTarget> targets, uint64_t random) {
    uint64_t total = 0;
    for (const SrvTarget& target : targets) {
        total += target.weight;
    }
    if (total == 0) {
        return random % targets.size();
    }
    size_t chosen = 0;
    for (uint64_t left = random % (total + 1); left > targets[chosen].weight; ++chosen) {
        left -= targets[chosen].weight;
    }
    return chosen;
}

std::optional<asio::ip::address> ip_literal(const std::string& host) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    return error ? std::nullopt : std::optional(address);
}

/// Every IPv4 address of the host, in the system's order.
Result<std::vector<asio::ip::address>> lookup_addresses(const std::string& host) {
    const addrinfo hints{.ai_family = AF_INET, .ai_socktype = SOCK_DGRAM};
    addrinfo* first = nullptr;
    if (const int status = getaddrinfo(host.c_str(), nullptr, &hints, &first); status != 0) {
        return fail("failed to lookup address information: {}", gai_strerror(status));
    }
    const CHandle<addrinfo, freeaddrinfo> owner(first);
    std::vector<asio::ip::address> addresses;
    for (const addrinfo* entry = first; entry; entry = entry->ai_next) {
        SocketAddress address;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        if (std::ranges::count(addresses, address.address()) == 0) {
            addresses.push_back(address.address());
        }
    }
    return addresses;
}

Resolved resolve_host(const std::string& host, uint16_t port) {
    TRY_ASSIGN(auto addresses, lookup_addresses(host));
    if (addresses.empty()) {
        return std::nullopt;
    }
    return ResolvedServer{{addresses.front(), port}, std::move(addresses)};
}

/// The first target that resolves is the server; the addresses of the others are the provider's too.
Resolved resolve_targets(const std::string& query_name, std::span<const SrvTarget> targets, const StopToken& stop) {
    std::optional<ResolvedServer> resolved;
    for (const auto& [target, priority, weight, port] : targets) {
        // The root as a target says that the service is not offered.
        if (target.empty() || stop.requested()) {
            continue;
        }
        auto addresses = lookup_addresses(target);
        if (resolved) {
            for (const auto& address : addresses.value_or(std::vector<asio::ip::address>())) {
                if (std::ranges::count(resolved->provider_addresses, address) == 0) {
                    resolved->provider_addresses.push_back(address);
                }
            }
        } else if (!addresses) {
            logger.debug(
                fmt::format("SRV target {}:{} failed to resolve ({}); trying next", target, port, addresses.error()));
        } else if (!addresses->empty()) {
            resolved = ResolvedServer{{addresses->front(), port}, std::move(*addresses)};
            logger.debug(fmt::format("SRV {} -> {}:{} -> {}", query_name, target, port, to_string(resolved->address)));
        }
    }
    return resolved;
}

Resolved follow(const ResolvePlan& plan, uint64_t seed, const StopToken& stop) {
    if (const auto& name = plan.query_name) {
        const auto targets = query_srv(*name, stop);
        if (stop.requested()) {
            return std::nullopt;
        }
        if (!targets) {
            logger.debug(fmt::format("SRV query {} failed ({}); falling back to A/AAAA", *name, targets.error()));
        } else if (!targets->empty()) {
            return resolve_targets(*name, order_srv_targets(*targets, seed), stop);
        }
        logger.debug(
            fmt::format("no SRV records for {}; falling back to A/AAAA on {}:{}", *name, plan.host, plan.port));
    }
    return resolve_host(plan.host, plan.port);
}

} // namespace

ResolvePlan srv_name(const SipAccountConfig& config) {
    ResolvePlan plan{.host = config.server.value_or(config.domain), .port = config.port.value_or(default_port)};
    if (!config.port && !ip_literal(plan.host)) {
        plan.query_name = fmt::format("_sip._{}.{}", config.transport, plan.host);
    }
    return plan;
}

std::vector<SrvTarget> order_srv_targets(std::vector<SrvTarget> targets, uint64_t seed) {
    std::ranges::stable_sort(targets, {},
                             [](const SrvTarget& srv) { return std::pair(srv.priority, srv.weight != 0); });
    SplitMix64 random(seed);
    for (auto next = targets.begin(); next != targets.end(); ++next) {
        const auto end = std::ranges::upper_bound(next, targets.end(), next->priority, {}, &SrvTarget::priority);
        const auto chosen = next + static_cast<ptrdiff_t>(choose_by_weight({next, end}, random.next()));
        std::rotate(next, chosen, chosen + 1);
    }
    return targets;
}

Task<Resolved> resolve_sip_server(SipAccountConfig config, uint64_t seed, StopToken stop) {
    const ResolvePlan plan = srv_name(config);
    if (const auto address = ip_literal(plan.host)) {
        co_return ResolvedServer{{*address, plan.port}, {*address}};
    }
    const auto lookup = start_blocking("resolving the SIP server", [=] { return follow(plan, seed, stop); });
    auto resolved = co_await lookup.take(stop);
    if (!resolved || stop.requested()) {
        co_return fail("stopped while resolving the SIP server");
    }
    co_return std::move(*resolved);
}

Result<asio::ip::address> local_ip_toward(const Executor& executor, const SocketAddress& server) {
    try {
        asio::ip::udp::socket socket(executor, asio::ip::udp::v4());
        socket.connect(server);
        return socket.local_endpoint().address();
    } catch (const boost::system::system_error& failure) {
        return fail(Error(failure.code()));
    }
}

} // namespace tarnvel::sip
