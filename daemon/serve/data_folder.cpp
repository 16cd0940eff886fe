#include "daemon/serve/data_folder.h"

#include "base/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace tarnvel::daemon {
namespace {

constexpr std::string_view advice = "give the daemon a folder of its own with TARNVEL_DATA_DIR";
/// As the kernel bounds the links of one path.
constexpr int most_links = 40;

bool is_users_or_roots(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

Error not_a_folder(const fs::path& data) {
    return Error(std::make_error_code(std::errc::not_a_directory)).context(fmt::format("creating data dir {}", data));
}

/// As OpenSSH's StrictModes judges the folders above a user's files: another user may change what a folder holds
/// when it is theirs (root aside), or when group or others may write it, unless it is sticky, where nobody may
/// remove or rename what another owns (as in the system's temporary folders).
Result<> check_above(const fs::path& folder, const fs::path& data) {
    struct stat status{};
    if (::stat(folder.c_str(), &status) != 0) {
        return fail(os_error().context(fmt::format("reading {}", folder)));
    }
    if (!is_users_or_roots(status.st_uid)) {
        return fail("the folder {} above the data folder {} belongs to {}, who may replace what it holds; {}", folder,
                    data, user_name(status.st_uid), advice);
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
        return fail("the folder {} above the data folder {} (of {}, mode {:04o}) may be written by other users, who "
                    "may replace what it holds; {}",
                    folder, data, user_name(status.st_uid), status.st_mode & 07777, advice);
    }
    return {};
}

/// The folder that the data folder's name leads to, over folders that nobody else may change and links of the
/// user's own (or root's), so that the name leads there for as long as the daemon runs. The folders that do not
/// exist yet follow the last one that does, which the daemon makes for the user alone.
Result<fs::path> resolve_data_folder(const fs::path& data) {
    std::error_code error;
    const fs::path absolute = fs::absolute(data, error);
    if (error) {
        return fail(Error(error).context(fmt::format("reading {}", data)));
    }
    std::deque<fs::path> pending(absolute.begin(), absolute.end());
    fs::path folder = "/";
    int links = 0;
    while (!pending.empty()) {
        const fs::path name = std::move(pending.front());
        pending.pop_front();
        if (name == "/") {
            folder = name;
            continue;
        }
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            folder = folder.parent_path();
            continue;
        }
        TRY(check_above(folder, data));
        const fs::path next = folder / name;
        struct stat status{};
        if (::lstat(next.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                return fail(os_error().context(fmt::format("reading {}", next)));
            }
            fs::path missing = next;
            for (const fs::path& rest : pending) {
                missing /= rest;
            }
            return missing.lexically_normal();
        }
        if (S_ISLNK(status.st_mode)) {
            if (!is_users_or_roots(status.st_uid)) {
                return fail("the link {} on the way to the data folder {} belongs to {}, who may lead it elsewhere; {}",
                            next, data, user_name(status.st_uid), advice);
            }
            const fs::path target = fs::read_symlink(next, error);
            if (error || ++links > most_links) {
                return fail(Error(error ? error : std::make_error_code(std::errc::too_many_symbolic_link_levels))
                                .context(fmt::format("reading {}", next)));
            }
            pending.insert(pending.begin(), target.begin(), target.end());
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            return fail(not_a_folder(data));
        }
        folder = next;
    }
    return folder;
}

/// Before anything in the folder is trusted, it is the user's all the way down and the user's alone: another user's
/// folder is refused, and one that an earlier release left open is made private, so that nobody else can add,
/// remove or replace what it holds. True when it was open.
Result<bool> claim(const fs::path& directory) {
    TRY_ASSIGN(const fs::path folder, resolve_data_folder(directory));
    TRY(with_context(make_private_directories(folder), "creating data dir {}", directory));
    struct stat status{};
    if (::lstat(folder.c_str(), &status) != 0) {
        return fail(os_error().context(fmt::format("reading {}", directory)));
    }
    // Something that the user made there since the folders were walked: the walk decides where the folder is.
    if (!S_ISDIR(status.st_mode)) {
        return fail(not_a_folder(directory));
    }
    if (status.st_uid != ::geteuid()) {
        return fail("the data folder {} belongs to {}, not to the user who runs this daemon; give it a folder of its "
                    "own with TARNVEL_DATA_DIR",
                    directory, user_name(status.st_uid));
    }
    if (is_private(status.st_mode)) {
        return false;
    }
    if (::chmod(folder.c_str(), status.st_mode & S_IRWXU) != 0) {
        return fail(os_error().context(fmt::format("making {} private", directory)));
    }
    return true;
}

} // namespace

Result<HeldDataFolder> hold_data_folder(const fs::path& directory) {
    TRY_ASSIGN(const bool made_private, claim(directory));
    // Whatever another user left there is thrown away or set aside: nobody else may hold the user's folder.
    const fs::path path = directory / lock_file_name;
    TRY_ASSIGN(auto locked, with_context(File::lock(path), "locking {}", path));
    if (const auto* held = std::get_if<LockHeld>(&locked)) {
        // The kernel's word, not the file's: whoever holds the lock may have written anything there, or nothing yet.
        const std::string holder =
            held->holder ? fmt::format("another daemon holds the data folder {} (pid {})", directory, *held->holder)
                         : fmt::format("another process holds the data folder {}", directory);
        return fail("{}; stop it, or give this one a folder of its own with TARNVEL_DATA_DIR", holder);
    }
    // Written later by name: a link would lead them elsewhere, and another user's file would be written through.
    for (const std::string_view name : {"daemon.token", "control.json", "control.json.tmp"}) {
        TRY(make_own_file_private(directory / name));
    }
    auto& [lock, set_aside] = std::get<Locked>(locked);
    return HeldDataFolder{std::move(lock), made_private, std::move(set_aside)};
}

} // namespace tarnvel::daemon
