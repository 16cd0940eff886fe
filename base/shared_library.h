#pragma once

#include "base/error.h"

/// A library loaded at run time, when linking it would cost every process its pages although few runs need it.
namespace tarnvel {

class SharedLibrary {
public:
    /// Found as the dynamic loader finds it; `what` names it in errors. Never closed, since such a library keeps
    /// state for the whole process; opening it again only counts a reference.
    static Result<SharedLibrary> open(const std::string& file, std::string_view what);

    /// Fails with "{what} lacks {symbol}".
    template <class Function>
    Result<> bind(Function*& function, const std::string& symbol) const {
        function = reinterpret_cast<Function*>(find(symbol));
        if (!function) {
            return fail("{} lacks {}", what_, symbol);
        }
        return {};
    }

private:
    SharedLibrary(void* handle, std::string_view what) : handle_(handle), what_(what) {}

    void* find(const std::string& symbol) const;

    void* handle_;
    std::string what_;
};

} // namespace tarnvel
