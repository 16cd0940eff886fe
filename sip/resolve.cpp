#include "sip/resolve.h"

#include "base/async/blocking.h"
#include "base/c_handle.h"
#include "base/log.h"

#include <fmt/chrono.h>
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
Result<Addresses> lookup_addresses(const std::string& host) {
    const addrinfo hints{.ai_family = AF_INET, .ai_socktype = SOCK_DGRAM};
    addrinfo* first = nullptr;
    if (const int status = getaddrinfo(host.c_str(), nullptr, &hints, &first); status != 0) {
        return fail("failed to lookup address information: {}", gai_strerror(status));
    }
    const CHandle<addrinfo, freeaddrinfo> owner(first);
    Addresses addresses;
    for (const addrinfo* entry = first; entry; entry = entry->ai_next) {
        SocketAddress address;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        include(addresses, {address.address()});
    }
    return addresses;
}

/// The system's look-up cannot be interrupted: one that is given up on goes on in the pool, holding only its copy.
OneShot<Result<Addresses>> look_up_in_pool(const std::string& host) {
    return start_blocking("looking up " + host, [host] { return lookup_addresses(host); });
}

std::unexpected<Error> stopped() {
    return fail("stopped while resolving the SIP server");
}

} // namespace

void include(Addresses& addresses, const Addresses& more) {
    for (const auto& address : more) {
        if (std::ranges::count(addresses, address) == 0) {
            addresses.push_back(address);
        }
    }
}

TargetLookups::TargetLookups(std::vector<SrvTarget> targets, AddressLookup lookup)
    : targets_(std::move(targets)), lookup_(std::move(lookup)) {
    start_more();
}

void TargetLookups::start_more() {
    for (; started_ < targets_.size() && running_.size() < max_at_once; ++started_) {
        if (!targets_[started_].target.empty()) {
            running_.push_back({started_, lookup_(targets_[started_].target), now() + time_limit});
        }
    }
}

std::optional<TargetLookups::Answer> TargetLookups::take_ended() {
    const auto ended = std::ranges::find_if(
        running_, [](const Running& lookup) { return lookup.answer.ready().is_set() || now() >= lookup.deadline; });
    if (ended == running_.end()) {
        return std::nullopt;
    }
    auto addresses = ended->answer.try_take();
    Answer answer{targets_[ended->index], ended->index,
                  addresses ? std::move(*addresses) : fail("no answer within {}", time_limit)};
    running_.erase(ended);
    start_more();
    return answer;
}

Task<std::optional<TargetLookups::Answer>> TargetLookups::next(StopToken stop) {
    while (!stop.requested() && !running_.empty()) {
        if (auto answer = take_ended()) {
            co_return answer;
        }
        WaitSet wait;
        wait.add(stop);
        for (const Running& lookup : running_) {
            wait.add(lookup.answer);
            wait.add(lookup.deadline);
        }
        co_await WaitSet::wait(std::move(wait));
    }
    co_return std::nullopt;
}

Task<std::optional<Addresses>> TargetLookups::next_addresses(StopToken stop) {
    while (auto answer = co_await next(stop)) {
        if (!answer->addresses) {
            logger.debug(fmt::format("SRV target {}:{} failed to resolve ({})", answer->target.target,
                                     answer->target.port, answer->addresses.error()));
        } else if (!answer->addresses->empty()) {
            co_return std::move(*answer->addresses);
        }
    }
    co_return std::nullopt;
}

Task<std::optional<ResolvedServer>> resolve_srv_targets(std::string query_name, std::vector<SrvTarget> ordered,
                                                        AddressLookup lookup, StopToken stop) {
    // Of each target that has ended; the root has, at once, with no address.
    std::vector<std::optional<Result<Addresses>>> ended(ordered.size());
    for (size_t i = 0; i < ordered.size(); ++i) {
        if (ordered[i].target.empty()) {
            ended[i] = Addresses();
        }
    }
    TargetLookups lookups(ordered, std::move(lookup));
    Addresses known;
    for (size_t first = 0; first < ordered.size();) {
        if (!ended[first]) {
            auto answer = co_await lookups.next(stop);
            if (!answer) {
                co_return std::nullopt;
            }
            if (answer->addresses) {
                include(known, *answer->addresses);
            } else {
                logger.debug(fmt::format("SRV target {}:{} failed to resolve ({}); trying next", answer->target.target,
                                         answer->target.port, answer->addresses.error()));
            }
            ended[answer->index] = std::move(answer->addresses);
        } else if (const auto& addresses = *ended[first]; !addresses || addresses->empty()) {
            ++first;
        } else {
            ResolvedServer server{{addresses->front(), ordered[first].port}, std::move(known), std::move(lookups)};
            logger.debug(fmt::format("SRV {} -> {}:{} -> {}", query_name, ordered[first].target, ordered[first].port,
                                     to_string(server.address)));
            co_return server;
        }
    }
    co_return std::nullopt;
}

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
    if (const auto& name = plan.query_name) {
        const auto query =
            start_blocking("asking for SRV records", [name = *name, stop] { return query_srv(name, stop); });
        auto targets = co_await query.take(stop);
        if (!targets || stop.requested()) {
            co_return stopped();
        }
        if (!*targets) {
            logger.debug(fmt::format("SRV query {} failed ({}); falling back to A/AAAA", *name, targets->error()));
        } else if (!(*targets)->empty()) {
            auto server = co_await resolve_srv_targets(*name, order_srv_targets(std::move(**targets), seed),
                                                       look_up_in_pool, stop);
            if (stop.requested()) {
                co_return stopped();
            }
            co_return server;
        }
        logger.debug(
            fmt::format("no SRV records for {}; falling back to A/AAAA on {}:{}", *name, plan.host, plan.port));
    }
    auto addresses = co_await look_up_in_pool(plan.host).take(stop);
    if (!addresses || stop.requested()) {
        co_return stopped();
    }
    CO_TRY_ASSIGN(auto found, std::move(*addresses));
    if (found.empty()) {
        co_return std::nullopt;
    }
    co_return ResolvedServer{{found.front(), plan.port}, std::move(found)};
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
