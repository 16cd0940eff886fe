#pragma once

#include "base/async/one_shot.h"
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

/// Of a name's addresses only those of IPv4 count, as our sockets and our SDP are IPv4.
using Addresses = std::vector<asio::ip::address>;

/// Adds those of `more` that it lacks.
void include(Addresses& addresses, const Addresses& more);

/// Starts the look-up of a host's addresses. Its answer may come late, or never.
using AddressLookup = std::function<OneShot<Result<Addresses>>(const std::string& host)>;

/// A few SRV targets are looked up side by side, each for a limited time, so that a dead name server holds up neither
/// the choice of another target nor the line.
class TargetLookups {
public:
    /// A look-up still unanswered after this has failed. It is longer than the system resolver's first wait (5 s by
    /// default), so that the answer to its second attempt still counts.
    static constexpr std::chrono::seconds time_limit{6};
    /// What a long list of targets may keep of the blocking pool.
    static constexpr size_t max_at_once = 8;

    struct Answer {
        SrvTarget target;
        /// In the order of the targets.
        size_t index;
        Result<Addresses> addresses;
    };

    /// Starts the first look-ups. A target that is the root says that the service is not offered, and is skipped.
    TargetLookups(std::vector<SrvTarget> targets, AddressLookup lookup);

    /// The next look-up to end, in the order that they end. Nothing once all have, or at the stop.
    Task<std::optional<Answer>> next(StopToken stop);
    /// The addresses of the next look-up to end with any. Nothing once all have ended, or at the stop.
    Task<std::optional<Addresses>> next_addresses(StopToken stop);

private:
    struct Running {
        size_t index;
        OneShot<Result<Addresses>> answer;
        Instant deadline;
    };

    void start_more();
    std::optional<Answer> take_ended();

    std::vector<SrvTarget> targets_;
    AddressLookup lookup_;
    size_t started_ = 0;
    std::vector<Running> running_;
};

struct ResolvedServer {
    /// Where our requests go.
    SocketAddress address;
    /// Every address of every SRV target, or of the host, known so far: a provider may send from any of them.
    Addresses provider_addresses;
    /// The targets still being looked up. Their addresses are the provider's too.
    std::optional<TargetLookups> later;
};

/// The server is the first target in order that has an address. It is taken as soon as each target before it has
/// failed, whatever the targets after it are doing; those go on in `later`.
Task<std::optional<ResolvedServer>> resolve_srv_targets(std::string query_name, std::vector<SrvTarget> ordered,
                                                        AddressLookup lookup, StopToken stop);

/// Nothing when there is no address. Fails at once at the stop.
Task<Result<std::optional<ResolvedServer>>> resolve_sip_server(SipAccountConfig config, uint64_t seed, StopToken stop);

/// The address that the system would send from. Sends nothing.
Result<asio::ip::address> local_ip_toward(const Executor& executor, const SocketAddress& server);

} // namespace tarnvel::sip
