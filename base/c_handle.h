#pragma once

#include <memory>

namespace tarnvel {

template <auto release>
struct Releaser {
    void operator()(auto* object) const { release(object); }
};

/// Owns an object of a C library: `CHandle<sqlite3_stmt, sqlite3_finalize>`.
template <class T, auto release>
using CHandle = std::unique_ptr<T, Releaser<release>>;

} // namespace tarnvel
