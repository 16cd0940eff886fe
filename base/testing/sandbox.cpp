/*
 * Gives tests resources that are undone when their object goes: a temporary folder, an environment
 * variable and a loopback port. A port claim draws random ports until it holds a lock on the
 * number, which other claims respect, and has seen both UDP and TCP bind it. The lock's descriptor
 * then stays open until the destructor.
 */
#include "base/testing/sandbox.h"

#include "base/crypto.h"
#include "base/environment.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnvel::testing {
namespace {

void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

// Below the range from which the kernel picks the ports of sockets bound to port 0.
constexpr uint16_t first_claimable_port = 10'000;
constexpr uint16_t claimable_ports = 20'000;

bool binds(int type, uint16_t port) {
    const int probe = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    const bool bound = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) {
        ::close(probe);
    }
    return bound;
}

/// An abstract socket named after the port is a lock between all test processes, which ends with its holder.
int lock(uint16_t port) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        throw std::system_error(errno, std::generic_category(), "claiming a port");
    }
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    const std::string name = fmt::format("tarnvel-test-port-{}", port);
    // The name starts after a zero byte, which puts it in Linux's abstract namespace. The length
    // below counts only the bytes used, since trailing zeros would become part of the name.
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(socket);
        // A failed bind, as for a name already taken, only makes the caller draw another port.
        return -1;
    }
    return socket;
}

} // namespace

PortClaim::PortClaim() {
    while (lock_ < 0) {
        // Gives 10000 to 29999: a draw of 65535 leaves 5535 and so becomes 15535.
        const auto port = static_cast<uint16_t>(first_claimable_port + random_integer<uint16_t>() % claimable_ports);
        lock_ = lock(port);
        // Probed only under the lock, so that two claims do not take each other's probe for a
        // foreign user of the port.
        if (lock_ >= 0 && !(binds(SOCK_DGRAM, port) && binds(SOCK_STREAM, port))) {
            ::close(lock_);
            lock_ = -1;
        }
        port_ = port;
    }
}

PortClaim::~PortClaim() {
    ::close(lock_);
}

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so the name has to be a string that can be written to.
    std::string name = fs::temp_directory_path() / "tarnvel-XXXXXX";
    if (!::mkdtemp(name.data())) {
        throw std::system_error(errno, std::generic_category(), name);
    }
    path_ = name;
}

TempDir::~TempDir() {
    // A failed removal is reported here instead of thrown, as a throw from a destructor would end
    // the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path TempDir::write(const fs::path& name, std::string_view bytes) const {
    fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    File::create(file).value().write(bytes).value();
    return file;
}

// before_ is read through name_, so name_ must stay declared ahead of it in the class.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), before_(env_text(name_.c_str())) {
    assign(name_, value);
}

ScopedEnv::~ScopedEnv() {
    assign(name_, before_);
}

} // namespace tarnvel::testing
