#include "base/files.h"

#include "base/environment.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/uuid.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tarnvel {

bool is_private(unsigned mode) {
    return (mode & (S_IRWXG | S_IRWXO)) == 0;
}

namespace {

/// One that nobody else can have opened, and so holds no lock of theirs.
bool is_own_plain_file(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && is_private(status.st_mode);
}

/// Why what stands at the path is not a file that the user may take for their own; nothing when it is one.
std::optional<std::string> not_own_file(const fs::path& path, const struct stat& status) {
    if (S_ISLNK(status.st_mode)) {
        return fmt::format("{} is a symbolic link, which is not followed", path);
    }
    if (!S_ISREG(status.st_mode)) {
        return fmt::format("{} is not a plain file", path);
    }
    if (status.st_uid != ::geteuid()) {
        return fmt::format("{} belongs to {}, not to the user who runs this", path, user_name(status.st_uid));
    }
    return std::nullopt;
}

/// Removed, or moved aside whole beside it where it cannot be, as a folder that holds something: the path must be
/// free, and what others left there is theirs to find again. Gives where it went.
Result<std::optional<fs::path>> clear_entry(const fs::path& path, const struct stat& status) {
    if ((S_ISDIR(status.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0 || errno == ENOENT) {
        return std::nullopt;
    }
    const fs::path aside = fs::path(path).concat(fmt::format(".set-aside.{}", Uuid::random()));
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        return fail(os_error().context(fmt::format("setting {} aside as {}", path, aside)));
    }
    return aside;
}

/// The process field of each line that holds, rather than waits for, a lock on the file.
std::vector<std::string_view> lock_lines_on(std::string_view table, uint64_t device, uint64_t inode) {
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(device), minor(device), inode);
    std::vector<std::string_view> holders;
    for (const std::string_view line : split(table, '\n')) {
        std::vector<std::string_view> fields;
        for (const std::string_view field : split(line, ' ')) {
            if (!field.empty()) {
                fields.push_back(field);
            }
        }
        // "1: FLOCK ADVISORY WRITE 4242 fd:01:1234 0 EOF", after "lock:\t" in fdinfo; a waiter's line has "->"
        // after the number.
        if (fields.size() >= 6 && fields[1] != "->" && fields[5] == file) {
            holders.push_back(fields[4]);
        }
    }
    return holders;
}

/// The process that the kernel says holds the lock now, not only the one that took it: that one may have passed
/// the file on and ended, and its number may belong to another process since.
std::optional<uint32_t> lock_holder(const struct stat& locked) {
    const auto table = read_file("/proc/locks");
    const auto taker = table ? parse_lock_holder(*table, locked.st_dev, locked.st_ino) : std::nullopt;
    if (!taker) {
        return std::nullopt;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fdinfo", *taker), error)) {
        if (const auto info = read_file(entry.path()); info && lists_lock_on(*info, locked.st_dev, locked.st_ino)) {
            return taker;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<uint32_t> parse_lock_holder(std::string_view table, uint64_t device, uint64_t inode) {
    for (const std::string_view field : lock_lines_on(table, device, inode)) {
        // A holder that this process cannot see is shown as 0, and a lock that no process holds as -1.
        if (const auto pid = parse_integer<uint32_t>(field); pid && *pid > 0) {
            return pid;
        }
    }
    return std::nullopt;
}

bool lists_lock_on(std::string_view table, uint64_t device, uint64_t inode) {
    return !lock_lines_on(table, device, inode).empty();
}

Result<bool> make_own_file_private(const fs::path& path) {
    // Opened as a name only: a link is not followed, and a FIFO does not wait for a writer.
    const int descriptor = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT) {
            return false;
        }
        return fail(os_error().context(fmt::format("reading {}", path)));
    }
    const ScopeExit close([&] { ::close(descriptor); });
    struct stat status{};
    if (::fstat(descriptor, &status) != 0) {
        return fail(os_error().context(fmt::format("reading {}", path)));
    }
    if (const auto refused = not_own_file(path, status)) {
        return fail("{}", *refused);
    }
    if (is_private(status.st_mode)) {
        return false;
    }
    // A descriptor that only names its file is changed through its entry in the process's own table.
    if (::chmod(fmt::format("/proc/self/fd/{}", descriptor).c_str(), status.st_mode & S_IRWXU) != 0) {
        return fail(os_error().context(fmt::format("making {} private", path)));
    }
    return true;
}

Result<File> File::open_with(const fs::path& path, int flags, unsigned mode) {
    const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (descriptor < 0) {
        return fail(os_error());
    }
    return File(descriptor);
}

Result<File> File::open(const fs::path& path) {
    return open_with(path, O_RDONLY, 0);
}

Result<File> File::create(const fs::path& path, unsigned mode) {
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

Result<File> File::create_private(const fs::path& path) {
    // Emptied only once it is known to be the user's: another user's file would be written through.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        if (errno == ELOOP) {
            return fail("{} is a symbolic link, which is not followed", path);
        }
        return fail(os_error());
    }
    File file(descriptor);
    struct stat status{};
    if (::fstat(descriptor, &status) != 0) {
        return fail(os_error());
    }
    if (const auto refused = not_own_file(path, status)) {
        return fail("{}", *refused);
    }
    if (::fchmod(descriptor, 0600) != 0 || ::ftruncate(descriptor, 0) != 0) {
        return fail(os_error());
    }
    // Writes wait for room again.
    if (::fcntl(descriptor, F_SETFL, 0) != 0) {
        return fail(os_error());
    }
    return file;
}

Result<std::variant<Locked, LockHeld>> File::lock(const fs::path& path) {
    std::vector<fs::path> set_aside;
    // Another of the user's processes may replace the file meanwhile, so the lock counts only on the file that is
    // still at the path once it is taken.
    for (int attempt = 0; attempt < 16; ++attempt) {
        struct stat found{};
        if (::lstat(path.c_str(), &found) == 0 && !is_own_plain_file(found)) {
            TRY_ASSIGN(auto aside, clear_entry(path, found));
            if (aside) {
                set_aside.push_back(std::move(*aside));
            }
        }
        TRY_ASSIGN(File file, open_with(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
        struct stat opened{};
        if (::fstat(file.descriptor_, &opened) != 0) {
            return fail(os_error());
        }
        if (!is_own_plain_file(opened)) {
            continue;
        }
        // The lock belongs to this opening of the file, not to the process: a second opening is refused here as
        // well. The descriptor closes on exec, so a program that the process starts cannot keep the lock after it.
        int locked = 0;
        while ((locked = ::flock(file.descriptor_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0 && errno != EWOULDBLOCK) {
            return fail(os_error());
        }
        if (::lstat(path.c_str(), &found) != 0 || found.st_dev != opened.st_dev || found.st_ino != opened.st_ino) {
            continue;
        }
        if (locked != 0) {
            return LockHeld{lock_holder(opened)};
        }
        return Locked{std::move(file), std::move(set_aside)};
    }
    return fail("the lock file keeps being replaced");
}

File& File::operator=(File&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
}

File::~File() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

Result<std::string> File::read(size_t limit) {
    std::string bytes(limit, '\0');
    size_t filled = 0;
    while (filled < limit) {
        const ssize_t size = ::read(descriptor_, bytes.data() + filled, limit - filled);
        if (size == 0) {
            break;
        }
        if (size > 0) {
            filled += size;
        } else if (errno != EINTR) {
            return fail(os_error());
        }
    }
    bytes.resize(filled);
    return bytes;
}

Result<> File::write(std::string_view bytes) {
    return write_all(descriptor_, bytes);
}

Result<uint64_t> File::size() const {
    struct stat status{};
    if (::fstat(descriptor_, &status) != 0) {
        return fail(os_error());
    }
    return status.st_size;
}

AtomicFile::AtomicFile(File file, fs::path temporary, fs::path path)
    : file_(std::move(file)), temporary_(std::move(temporary)), path_(std::move(path)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file_(std::move(other.file_)), temporary_(std::exchange(other.temporary_, {})), path_(std::move(other.path_)) {}

Result<AtomicFile> AtomicFile::create(fs::path path, fs::path temporary) {
    TRY_ASSIGN(File file, File::create_private(temporary));
    return AtomicFile(std::move(file), std::move(temporary), std::move(path));
}

fs::path AtomicFile::temporary_for(const fs::path& path) {
    return path.parent_path() / fmt::format(".{}.{}.tmp", path.filename(), Uuid::random());
}

std::optional<fs::path> AtomicFile::temporary_of(const fs::path& temporary) {
    const fs::path file_name = temporary.filename();
    const std::string_view name = file_name.native();
    const size_t id_length = Uuid::random().to_string().size();
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with('.') || !name.ends_with(suffix) || name.size() < id_length + suffix.size() + 3) {
        return std::nullopt;
    }
    const std::string_view stem = name.substr(1, name.size() - suffix.size() - id_length - 2);
    const std::string_view id = name.substr(stem.size() + 2, id_length);
    const auto parsed = Uuid::parse(id);
    if (name[stem.size() + 1] != '.' || !parsed || parsed->to_string() != id) {
        return std::nullopt;
    }
    return temporary.parent_path() / stem;
}

AtomicFile::~AtomicFile() {
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

Result<> AtomicFile::commit() {
    if (::fdatasync(file_.descriptor()) != 0) {
        return fail(os_error());
    }
    TRY(rename_file(temporary_, path_));
    temporary_.clear();
    return {};
}

Result<> write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        if (const ssize_t size = ::write(descriptor, bytes.data(), bytes.size()); size > 0) {
            bytes.remove_prefix(size);
        } else if (size == 0) {
            // Neither progress nor an error: asking again would spin for ever.
            return fail("the write accepted no bytes");
        } else if (errno != EINTR) {
            return fail(os_error());
        }
    }
    return {};
}

namespace {

Result<std::string> read_all(File& file) {
    constexpr size_t piece_size = 64 * 1024;
    std::string bytes;
    while (true) {
        TRY_ASSIGN(const std::string piece, file.read(piece_size));
        bytes += piece;
        if (piece.size() < piece_size) {
            return bytes;
        }
    }
}

} // namespace

Result<std::string> read_file(const fs::path& path) {
    TRY_ASSIGN(File file, File::open(path));
    return read_all(file);
}

Result<std::string> read_text_file(const fs::path& path) {
    TRY_ASSIGN(std::string text, read_file(path));
    if (!is_valid_utf8(text)) {
        return fail("the file is not valid UTF-8");
    }
    return text;
}

Result<> write_file_atomically(const fs::path& path, std::string_view bytes) {
    TRY_ASSIGN(AtomicFile file, AtomicFile::create(path));
    TRY(file.write(bytes));
    return file.commit();
}

Result<> write_private_file(const fs::path& path, std::string_view bytes) {
    TRY_ASSIGN(File file, with_context(File::create_private(path), "opening {} for write", path));
    return file.write(bytes);
}

Result<> make_directories(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        return fail(error);
    }
    return {};
}

Result<> make_private_directories(const fs::path& path) {
    std::error_code ignored;
    if (path.empty() || fs::is_directory(path, ignored)) {
        return {};
    }
    if (path.has_relative_path()) {
        TRY(make_private_directories(path.parent_path()));
    }
    if (::mkdir(path.c_str(), 0700) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return fail(os_error());
    }
    if (!fs::is_directory(path, ignored)) {
        return fail(std::make_error_code(std::errc::not_a_directory));
    }
    return {};
}

Result<> rename_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const Error error = os_error();
        return fail(error.context(fmt::format("renaming {} -> {}", from, to)));
    }
    return {};
}

Result<bool> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return fail(os_error());
}

bool is_not_found(const Error& error) {
    return error.code() == std::errc::no_such_file_or_directory;
}

} // namespace tarnvel
