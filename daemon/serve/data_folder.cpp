#include "daemon/serve/data_folder.h"

#include "base/log.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice"};

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return fmt::format("{} (uid {})", found->pw_name, uid);
    }
    return fmt::format("uid {}", uid);
}

/// Before anything in the folder is trusted, it is the user's alone: another user's folder is refused, and one that
/// an earlier release left open is made private, so that nobody else can add, remove or replace what it holds.
Result<> claim(const fs::path& directory) {
    TRY(with_context(make_private_directories(directory), "creating data dir {}", directory));
    struct stat status{};
    if (::stat(directory.c_str(), &status) != 0) {
        return fail(os_error().context(fmt::format("reading {}", directory)));
    }
    if (status.st_uid != ::geteuid()) {
        return fail("the data folder {} belongs to {}, not to the user who runs this daemon; give it a folder of its "
                    "own with TARNVEL_DATA_DIR",
                    directory, user_name(status.st_uid));
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        if (::chmod(directory.c_str(), status.st_mode & S_IRWXU) != 0) {
            return fail(os_error().context(fmt::format("making {} private", directory)));
        }
        logger.info("took group and other access away from the data folder", {{"path", directory}});
    }
    return {};
}

} // namespace

Result<File> hold_data_folder(const fs::path& directory) {
    TRY(claim(directory));
    // Whatever another user left there is thrown away with it: nobody else may hold the user's folder.
    const fs::path path = directory / "daemon.lock";
    TRY_ASSIGN(auto locked, with_context(File::lock(path), "locking {}", path));
    if (const auto* held = std::get_if<LockHeld>(&locked)) {
        // The kernel's word, not the file's: whoever holds the lock may have written anything there, or nothing yet.
        return fail("another daemon holds the data folder {}{}; stop it, or give this one a folder of its own with "
                    "TARNVEL_DATA_DIR",
                    directory, held->holder ? fmt::format(" (pid {})", *held->holder) : "");
    }
    return std::get<File>(std::move(locked));
}

} // namespace tarnvel::daemon
