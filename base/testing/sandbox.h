#pragma once

#include "base/files.h"

#include <cstdint>
#include <optional>

namespace tarnvel::testing {

/// A new, empty folder, removed with all it holds.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

    /// Writes a file, and the folders above it.
    fs::path write(const fs::path& name, std::string_view bytes) const;

private:
    fs::path path_;
};

/// Sets or unsets an environment variable, and puts it back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> before_;
};

/// A port of the loopback address that no other test uses or is about to use, free for UDP and TCP for as long as
/// this claim lives. For a peer in another process, which must be told its port before it binds it: a port that a
/// socket of ours bound and let go could meanwhile be handed to anyone else.
class PortClaim {
public:
    PortClaim();
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;
    ~PortClaim();

    uint16_t port() const { return port_; }

private:
    uint16_t port_ = 0;
    int lock_ = -1;
};

} // namespace tarnvel::testing
