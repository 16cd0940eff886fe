#include "base/listening_sockets.h"

#include "base/files.h"
#include "base/text.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tarnvel {
namespace {

using asio::ip::address;

constexpr std::string_view listen_state = "0A";

/// The kernel prints an address as the 32-bit words of its network-order bytes, each in the host's own order.
std::optional<address> parse_address(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) {
        return std::nullopt;
    }
    std::array<unsigned char, 16> bytes{};
    for (size_t word = 0; word < hex.size() / 8; ++word) {
        const auto value = parse_integer<uint32_t>(hex.substr(word * 8, 8), 16);
        if (!value) {
            return std::nullopt;
        }
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    if (hex.size() == 8) {
        return asio::ip::make_address_v4(std::array{bytes[0], bytes[1], bytes[2], bytes[3]});
    }
    return asio::ip::make_address_v6(bytes);
}

/// An IPv6 socket bound to a mapped IPv4 address takes that address's connections, and shares its port with IPv4.
address unmapped(const address& where) {
    if (where.is_v6() && where.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, where.to_v6());
    }
    return where;
}

/// Where a connection to `named` could land: a name or a wildcard may mean any address.
bool could_reach(const std::optional<address>& named, const address& listening) {
    if (!named || named->is_unspecified() || listening == *named) {
        return true;
    }
    // An IPv6 wildcard may take IPv4 connections as well.
    return listening.is_unspecified() && (listening.is_v6() || named->is_v4());
}

std::set<uint64_t> socket_inodes_of(uint32_t pid) {
    std::set<uint64_t> inodes;
    std::error_code error;
    for (fs::directory_iterator entry(fmt::format("/proc/{}/fd", pid), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string target = fs::read_symlink(entry->path(), error).native();
        if (!error && target.starts_with("socket:[") && target.ends_with(']')) {
            if (const auto inode = parse_integer<uint64_t>(std::string_view(target).substr(8, target.size() - 9))) {
                inodes.insert(*inode);
            }
        }
        error.clear();
    }
    return inodes;
}

} // namespace

std::vector<ListeningSocket> parse_listening_sockets(std::string_view table) {
    std::vector<ListeningSocket> sockets;
    for (const std::string_view line : split(table, '\n')) {
        std::vector<std::string_view> fields;
        for (const std::string_view field : split(line, ' ')) {
            if (!field.empty()) {
                fields.push_back(field);
            }
        }
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
        if (fields.size() < 10 || fields[3] != listen_state) {
            continue;
        }
        const auto local = split_once(fields[1], ':');
        const auto where = local ? parse_address(local->first) : std::nullopt;
        const auto port = local ? parse_integer<uint16_t>(local->second, 16) : std::nullopt;
        const auto inode = parse_integer<uint64_t>(fields[9]);
        if (where && port && inode) {
            sockets.push_back({.address = unmapped(*where), .port = *port, .inode = *inode});
        }
    }
    return sockets;
}

bool only_owned_sockets_listen(std::span<const ListeningSocket> listening, const std::set<uint64_t>& owned,
                               std::string_view bind) {
    const size_t colon = bind.rfind(':');
    const auto port = colon == std::string_view::npos ? std::nullopt : parse_integer<uint16_t>(bind.substr(colon + 1));
    if (!port) {
        return false;
    }
    std::string_view host = bind.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code error;
    const asio::ip::address parsed = asio::ip::make_address(std::string(host), error);
    const auto named = error ? std::nullopt : std::optional(unmapped(parsed));
    bool reached = false;
    for (const ListeningSocket& socket : listening) {
        if (socket.port != *port || !could_reach(named, socket.address)) {
            continue;
        }
        if (!owned.contains(socket.inode)) {
            return false;
        }
        reached = true;
    }
    return reached;
}

bool process_listens_at(uint32_t pid, std::string_view address) {
    const std::set<uint64_t> owned = socket_inodes_of(pid);
    if (owned.empty()) {
        return false;
    }
    std::vector<ListeningSocket> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // Without IPv6 there is no second table.
        if (const auto text = read_file(table)) {
            std::ranges::move(parse_listening_sockets(*text), std::back_inserter(listening));
        }
    }
    return only_owned_sockets_listen(listening, owned, address);
}

std::optional<uint64_t> parse_start_ticks(std::string_view stat) {
    // The command name, in parentheses, may hold anything, a parenthesis and a blank included.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) {
        return std::nullopt;
    }
    // "pid (comm) state ppid ... starttime" counts from 1: the state is field 3 and the start field 22.
    constexpr size_t start_field = 22 - 3;
    size_t field = 0;
    for (const std::string_view value : split(stat.substr(name_end + 1), ' ')) {
        if (value.empty()) {
            continue;
        }
        if (field++ == start_field) {
            return parse_integer<uint64_t>(value);
        }
    }
    return std::nullopt;
}

std::optional<ProcessStart> process_start(uint32_t pid) {
    const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto ticks = stat ? parse_start_ticks(*stat) : std::nullopt;
    const auto boot_id = read_file("/proc/sys/kernel/random/boot_id");
    if (!ticks || !boot_id || trim(*boot_id).empty()) {
        return std::nullopt;
    }
    return ProcessStart{.boot_id = std::string(trim(*boot_id)), .ticks = *ticks};
}

bool process_began_before(uint32_t pid, Timestamp moment) {
    const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto ticks = stat ? parse_start_ticks(*stat) : std::nullopt;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    timespec since_boot{};
    if (!ticks || ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
        return false;
    }
    // The kernel counts from boot, suspended time included; the wall clock may have been set since, which moves the
    // boot's moment by as much.
    const Timestamp booted =
        utc_now() - std::chrono::seconds(since_boot.tv_sec) - std::chrono::nanoseconds(since_boot.tv_nsec);
    // The kernel rounds down to a tick, and no id is taken again so soon after its process has written a file.
    const auto tick = static_cast<uint64_t>(ticks_per_second);
    const Timestamp began =
        booted + std::chrono::seconds(*ticks / tick) + std::chrono::nanoseconds(*ticks % tick * 1'000'000'000 / tick);
    return began < moment;
}

} // namespace tarnvel
