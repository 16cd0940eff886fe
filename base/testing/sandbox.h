#pragma once

#include "base/files.h"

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

} // namespace tarnvel::testing
