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

using Resolved = Result<std::optional<SocketAddress>>;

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

Resolved lookup_first_address(const std::string& host, uint16_t port) {
    const addrinfo hints{.ai_family = AF_INET, .ai_socktype = SOCK_DGRAM};
    addrinfo* first = nullptr;
    if (const int status = getaddrinfo(host.c_str(), nullptr, &hints, &first); status != 0) {
        return fail("failed to lookup address information: {}", gai_strerror(status));
    }
    const CHandle<addrinfo, freeaddrinfo> owner(first);
    SocketAddress address;
    std::memcpy(address.data(), first->ai_addr, first->ai_addrlen);
    address.port(port);
    return address;
}

Resolved first_target_address(const std::string& query_name, std::span<const SrvTarget> targets,
                              const StopToken& stop) {
    for (const auto& [target, priority, weight, port] : targets) {
        // The root as a target says that the service is not offered.
        if (target.empty() || stop.requested()) {
            continue;
        }
        const auto address = lookup_first_address(target, port);
        if (address) {
            logger.debug(fmt::format("SRV {} -> {}:{} -> {}", query_name, target, port, to_string(**address)));
            return address;
        }
        logger.debug(
            fmt::format("SRV target {}:{} failed to resolve ({}); trying next", target, port, address.error()));
    }
    return std::nullopt;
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
            return first_target_address(*name, order_srv_targets(*targets, seed), stop);
        }
        logger.debug(
            fmt::format("no SRV records for {}; falling back to A/AAAA on {}:{}", *name, plan.host, plan.port));
    }
    return lookup_first_address(plan.host, plan.port);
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
        co_return SocketAddress(*address, plan.port);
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
