/*
 * Builds and prints chains of error messages, and makes errors from `errno` and from exceptions.
 * Both constructors of `Error` store one message and `context` adds another in front, so a chain
 * is never empty; `message` and `report` rely on that.
 */
#include "base/error.h"

#include "base/describe.h"

#include <cerrno>
#include <map>

namespace tarnvel {

Error Error::context(std::string message) const {
    // Works on a copy, so this error stays as it was, and the copy keeps the system error code
    // beneath the new message.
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
        // A single cause is indented by four spaces without a number. Several are numbered from 0
        // in a column five wide, so the first of two reads `    0: ` and its text.
        text += causes.size() == 1 ? fmt::format("\n    {}", causes[i]) : fmt::format("\n{:5}: {}", i, causes[i]);
    }
    return text;
}

namespace {

std::string_view kind_of(int code) {
    static const std::map<int, std::string_view> kinds{
        {ENOENT, "NotFound"},
        {EPERM, "PermissionDenied"},
        {EACCES, "PermissionDenied"},
        {ECONNREFUSED, "ConnectionRefused"},
        {ECONNRESET, "ConnectionReset"},
        {EHOSTUNREACH, "HostUnreachable"},
        {ENETUNREACH, "NetworkUnreachable"},
        {ECONNABORTED, "ConnectionAborted"},
        {ENOTCONN, "NotConnected"},
        {EADDRINUSE, "AddrInUse"},
        {EADDRNOTAVAIL, "AddrNotAvailable"},
        {ENETDOWN, "NetworkDown"},
        {EPIPE, "BrokenPipe"},
        {EEXIST, "AlreadyExists"},
        {EAGAIN, "WouldBlock"},
        {ENOTDIR, "NotADirectory"},
        {EISDIR, "IsADirectory"},
        {ENOTEMPTY, "DirectoryNotEmpty"},
        {EROFS, "ReadOnlyFilesystem"},
        {ESTALE, "StaleNetworkFileHandle"},
        {EINVAL, "InvalidInput"},
        {ETIMEDOUT, "TimedOut"},
        {ENOSPC, "StorageFull"},
        {ESPIPE, "NotSeekable"},
        {EDQUOT, "QuotaExceeded"},
        {EFBIG, "FileTooLarge"},
        {EBUSY, "ResourceBusy"},
        {ETXTBSY, "ExecutableFileBusy"},
        {EDEADLK, "Deadlock"},
        {EXDEV, "CrossesDevices"},
        {EMLINK, "TooManyLinks"},
        {ENAMETOOLONG, "InvalidFilename"},
        {E2BIG, "ArgumentListTooLong"},
        {EINTR, "Interrupted"},
        {ENOSYS, "Unsupported"},
        {EOPNOTSUPP, "Unsupported"},
        {ENOMEM, "OutOfMemory"},
        {EINPROGRESS, "InProgress"},
    };
    const auto kind = kinds.find(code);
    return kind == kinds.end() ? "Uncategorized" : kind->second;
}

} // namespace

std::string diagnostic(const std::error_code& code) {
    // The inner call takes the message as a string, which picks the general template and adds the
    // quotes and escapes.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code.value(), kind_of(code.value()),
                       diagnostic(code.message()));
}

Error os_error() {
    // Call it straight after the failure, as other calls may overwrite `errno`. The conversion to
    // `Error` keeps the code besides its message.
    return std::error_code(errno, std::generic_category());
}

Error current_exception_error() {
    try {
        // Rethrows the exception being handled to learn its type. Call it only while there is one:
        // a bare `throw` without an exception ends in `std::terminate`.
        throw;
    } catch (const std::exception& exception) {
        return Error(exception.what());
    } catch (...) {
        return Error("unknown exception");
    }
}

} // namespace tarnvel
