#pragma once

#include "base/async/task.h"
#include "base/describe.h"
#include "base/timestamp.h"

#include <boost/asio/ip/address.hpp>

#include <set>

/// Which process listens where, from what Linux shows every local user under /proc. Everything here blocks.
namespace tarnvel {

struct ListeningSocket {
    asio::ip::address address;
    uint16_t port = 0;
    uint64_t inode = 0;
};

/// The sockets in the LISTEN state of a table laid out as /proc/net/tcp or /proc/net/tcp6. Other lines are skipped.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view table);

/// Whether a connection to "host:port" ("[::1]:port" for IPv6) reaches one of the sockets `owned` and can reach
/// nobody else's: one of them listens there, and no other socket listens where that connection could land. A host
/// that is a name may stand for any address.
bool only_owned_sockets_listen(std::span<const ListeningSocket> listening, const std::set<uint64_t>& owned,
                               std::string_view address);

/// The same for the sockets that the process has open. False for a process that is gone, or that is not ours to see.
bool process_listens_at(uint32_t pid, std::string_view address);

/// When the process began, in clock ticks since boot, from a line laid out as /proc/PID/stat.
std::optional<uint64_t> parse_start_ticks(std::string_view stat);

/// Which process an id stands for. The id is given again once its process has gone; the start is another, and both
/// halves are the kernel's own count, which no setting of the wall clock moves.
struct ProcessStart {
    /// Of the boot that the process began in: the ticks count again from 0 at each.
    std::string boot_id;
    uint64_t ticks = 0;

    bool operator==(const ProcessStart&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProcessStart, (), (boot_id, ticks))

/// Nothing for a process that is gone, or that is not ours to see.
std::optional<ProcessStart> process_start(uint32_t pid);

/// The process began before `moment`, so it may have written what was written then. One that began later has only
/// taken the id of one that is gone. False for a process that is gone, or that is not ours to see. The answer rests on
/// the wall clock, which may have been set since `moment`: where the writer can record its `process_start`, compare
/// that instead.
bool process_began_before(uint32_t pid, Timestamp moment);

} // namespace tarnvel
