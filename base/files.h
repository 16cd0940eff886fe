#pragma once

#include "base/error.h"
#include "base/timestamp.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

/// Everything here blocks: a coroutine calls it through `run_blocking`. Errors are the operating system's own, with
/// their `code()`, unless a context is named.
namespace tarnvel {

namespace fs = std::filesystem;

/// Whether nobody but the owner may read, write or run it: no group or other access.
bool is_private(unsigned mode);

/// A lock taken, and what stood at its path in the way, which was moved beside it as it could not be removed.
struct Locked;

/// A lock that another process holds: the one that the kernel says holds it now, where it can tell.
struct LockHeld {
    std::optional<uint32_t> holder;
};

/// An open file, closed with its owner.
class File {
public:
    static Result<File> open(const fs::path& path);
    /// Creates or empties the file; a new one has the mode, less the umask.
    static Result<File> create(const fs::path& path, unsigned mode = 0666);
    /// The same for a secret: no link is followed, one of another user's or anything but a plain file is refused
    /// before it is emptied, and the mode is 0600 before anything is written.
    static Result<File> create_private(const fs::path& path);
    /// Opens the file, creating it private as `create_private` does but emptying nothing, and takes the lock on it
    /// that one process at a time may hold. The operating system ends the hold with the process, however that ends.
    /// Only a plain file that is the user's alone is locked: anything else at the path, a link, a folder, another
    /// user's file or one that others may open, is removed, or set aside whole beside it where it cannot be (a folder
    /// that holds something), and the file made anew, as anyone who can open a file may hold its lock for as long as
    /// they like. So the path's folder must be one that nobody else may change.
    static Result<std::variant<Locked, LockHeld>> lock(const fs::path& path);

    File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    File& operator=(File&& other) noexcept;
    ~File();

    /// The next `limit` bytes; fewer only at the end of the file.
    Result<std::string> read(size_t limit);
    Result<> write(std::string_view bytes);
    Result<uint64_t> size() const;
    int descriptor() const { return descriptor_; }

private:
    explicit File(int descriptor) : descriptor_(descriptor) {}
    static Result<File> open_with(const fs::path& path, int flags, unsigned mode);

    int descriptor_;
};

struct Locked {
    File file;
    std::vector<fs::path> set_aside;
};

/// The user's own plain file at the path made private, if there is one; true when it was not. One of another user's,
/// a link or anything but a plain file is refused, naming what it is, and left as it is.
Result<bool> make_own_file_private(const fs::path& path);

/// A file that appears under its name whole or not at all, private as `File::create_private`. Until `commit` it is
/// a temporary sibling, which goes with this object.
class AtomicFile {
public:
    static Result<AtomicFile> create(fs::path path) { return create(path, temporary_for(path)); }
    static Result<AtomicFile> create(fs::path path, fs::path temporary);
    /// ".{name}.{uuid}.tmp" beside the path: a name of its own lets two writers of one path work at once.
    static fs::path temporary_for(const fs::path& path);
    /// The path whose temporary `temporary_for` named so, as one left by a writer that ended before its commit;
    /// nothing for any other name.
    static std::optional<fs::path> temporary_of(const fs::path& temporary);

    AtomicFile(AtomicFile&& other) noexcept;
    ~AtomicFile();

    Result<> write(std::string_view bytes) { return file_.write(bytes); }
    Result<uint64_t> size() const { return file_.size(); }
    /// Flushes the file to the disk and moves it into place.
    Result<> commit();

private:
    AtomicFile(File file, fs::path temporary, fs::path path);

    File file_;
    fs::path temporary_;
    fs::path path_;
};

/// The process that took a lock on the file of this device and inode, from a table laid out as /proc/locks. Nothing
/// when none that this process can see did. It may have ended since, and its number passed on.
std::optional<uint32_t> parse_lock_holder(std::string_view table, uint64_t device, uint64_t inode);
/// Whether a table laid out as /proc/locks, as a descriptor's fdinfo lists the locks held through it, holds one on
/// the file of this device and inode, whatever process it names.
bool lists_lock_on(std::string_view table, uint64_t device, uint64_t inode);

/// Writes everything, through short and interrupted writes.
Result<> write_all(int descriptor, std::string_view bytes);

Result<std::string> read_file(const fs::path& path);
/// Fails unless the file is valid UTF-8.
Result<std::string> read_text_file(const fs::path& path);
Result<> write_file_atomically(const fs::path& path, std::string_view bytes);
/// A file that cannot be opened has the context "opening {} for write".
Result<> write_private_file(const fs::path& path, std::string_view bytes);

Result<> make_directories(const fs::path& path);
/// The same for a folder of the user's own: whatever it creates is for the user alone (0700).
Result<> make_private_directories(const fs::path& path);
/// Has the context "renaming {} -> {}".
Result<> rename_file(const fs::path& from, const fs::path& to);
/// False when there was no such file.
Result<bool> remove_file(const fs::path& path);

bool is_not_found(const Error& error);

} // namespace tarnvel

template <>
struct fmt::formatter<std::filesystem::path> : fmt::formatter<std::string_view> {
    auto format(const std::filesystem::path& path, auto& out) const {
        return formatter<std::string_view>::format(path.native(), out);
    }
};
