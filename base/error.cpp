#include "base/error.h"

#include <cerrno>

namespace tarnvel {

Error Error::context(std::string message) const {
    Error outer = *this;
    outer.messages_.insert(outer.messages_.begin(), std::move(message));
    return outer;
}

std::string Error::chain() const {
    return fmt::to_string(fmt::join(messages_, ": "));
}

std::string Error::report() const {
    const auto causes = messages().subspan(1);
    if (causes.empty()) {
        return message();
    }
    std::string text = message() + "\n\nCaused by:";
    for (size_t i = 0; i < causes.size(); ++i) {
        text += causes.size() == 1 ? fmt::format("\n    {}", causes[i]) : fmt::format("\n{:5}: {}", i, causes[i]);
    }
    return text;
}

Error os_error() {
    return std::error_code(errno, std::generic_category());
}

Error current_exception_error() {
    try {
        throw;
    } catch (const std::exception& exception) {
        return Error(exception.what());
    } catch (...) {
        return Error("unknown exception");
    }
}

} // namespace tarnvel
