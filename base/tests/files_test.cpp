/*
 * Tests the file helpers on real files in temporary folders: private files and folders, atomic
 * replacement, lock files with their holders, and error texts. Most lock tests need a holder in
 * another process, so they fork children that take the lock, report through a pipe and then sleep
 * until they are killed. Two tests give a file to uid 40001, so they need the right to change
 * owners, as root has.
 */
#include "base/files.h"
#include "base/scope_exit.h"
#include "base/testing/expect.h"
#include "base/testing/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace tarnvel {
namespace {

using namespace testing;

TEST(PrivateFile, TightensAnExistingFileAndFollowsNoLink) {
    const TempDir dir;
    // Longer than the text that replaces it, so a write that did not truncate would leave a tail
    // behind.
    const fs::path loose = dir.write("loose", "a longer old secret");
    fs::permissions(loose, fs::perms::all);
    must(write_private_file(loose, "new"));
    EXPECT_EQ(fs::status(loose).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    fs::create_symlink(loose, dir / "link");
    EXPECT_TRUE(error_of(write_private_file(dir / "link", "x"))
                    .starts_with(fmt::format("opening {} for write: ", dir / "link")));
    // Read through the real name, to show that the refused write did not reach the file behind the
    // link.
    EXPECT_EQ(must(read_file(loose)), "new");

    // Another user's file is not written through, nor emptied.
    const fs::path theirs = dir.write("theirs", "their own");
    ASSERT_EQ(::chown(theirs.c_str(), 40001, 40001), 0);
    EXPECT_EQ(error_of(write_private_file(theirs, "x")),
              fmt::format("opening {0} for write: {0} belongs to uid 40001, not to the user who runs this", theirs));
    EXPECT_EQ(must(read_file(theirs)), "their own");
}

TEST(PrivateFile, OnlyTheUsersOwnIsMadePrivateAndAnythingElseIsNamed) {
    const TempDir dir;
    // The result tells whether a mode was changed: false for a missing file, true for one that
    // others could read, and false again once it is private.
    EXPECT_FALSE(must(make_own_file_private(dir / "missing")));
    const fs::path own = dir.write("own", "kept");
    fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_TRUE(must(make_own_file_private(own)));
    EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(must(make_own_file_private(own)));
    EXPECT_EQ(must(read_file(own)), "kept");

    const fs::path theirs = dir.write("theirs", "");
    ASSERT_EQ(::chown(theirs.c_str(), 40001, 40001), 0);
    fs::create_symlink(own, dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    for (const auto& [path, refusal] : {
             std::pair{theirs, "belongs to uid 40001, not to the user who runs this"},
             {dir / "link", "is a symbolic link, which is not followed"},
             {dir / "fifo", "is not a plain file"},
         }) {
        EXPECT_EQ(error_of(make_own_file_private(path)), fmt::format("{} {}", path, refusal));
    }
    // The refused fifo must keep its mode, so the refusal has to come before any change.
    EXPECT_EQ(fs::status(dir / "fifo").permissions(), fs::perms(0644));
}

TEST(PrivateDirectories, AreMadeForTheOwnerAloneAndLeaveWhatExists) {
    const TempDir dir;
    // Opened wide, so that a wrongly tightened folder that already existed would show below.
    fs::permissions(dir.path(), fs::perms::all);
    // The trailing slash gives the path an empty last part, which must count for nothing.
    must(make_private_directories(dir / "a/b/"));
    for (const fs::path& made : {dir / "a", dir / "a/b"}) {
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
    }
    EXPECT_EQ(fs::status(dir.path()).permissions(), fs::perms::all);
    must(make_private_directories(dir / "a/b"));
    EXPECT_TRUE(error_of(make_private_directories(dir.write("file", "") / "c")).ends_with("Not a directory"));
}

TEST(AtomicFile, LeavesTheOldFileAndNothingElseUnlessCommitted) {
    const TempDir dir;
    const fs::path path = dir.write("file", "old");
    // The new file is dropped here without a commit, so its half-written text must not reach the
    // path.
    must(must(AtomicFile::create(path)).write("half"));
    EXPECT_EQ(must(read_file(path)), "old");

    const std::string large(200'000, 'x');
    must(write_file_atomically(path, large));
    EXPECT_EQ(must(read_file(path)), large);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Neither the abandoned write nor the finished one may leave a file of its own beside the
    // target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

bool is_held(const std::variant<Locked, LockHeld>& locked) {
    return std::holds_alternative<LockHeld>(locked);
}

/// A child that holds the lock on the file until it is killed.
pid_t holder_of(const fs::path& path) {
    // The child writes to this pipe after it has tried the lock, and the parent reads before it
    // returns. So when the caller gets a pid, the lock is already held.
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int held = ::open(path.c_str(), O_RDONLY);
        // Does not wait for the lock: if it is taken, the child reports 0 and the caller gets -1.
        const char locked = held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
        std::ignore = ::write(ready[1], &locked, 1);
        ::pause();
        ::_exit(0);
    }
    char locked = 0;
    const bool told = ::read(ready[0], &locked, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    return told && locked ? child : -1;
}

// Waiting for the death matters too: by then the kernel has closed the child's descriptors and so
// dropped its lock.
void end(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(FileLock, HasOneHolderAtATimeUntilItsProcessEndsHoweverItEnds) {
    const TempDir dir;
    const fs::path path = dir / "lock";
    {
        // The lock lasts as long as this value, so the end of the block frees it for the child
        // below.
        const auto first = must(File::lock(path));
        ASSERT_FALSE(is_held(first));
        // A second attempt is refused even within one process, which is then named as its own
        // holder.
        EXPECT_EQ(std::get<LockHeld>(must(File::lock(path))).holder, ::getpid());
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    // The holder is the kernel's, whatever the file says.
    dir.write("lock", "1");
    // The mode has to be private before the child locks the file. A lock on a file that others can
    // open is not respected, as the next test shows.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    const pid_t child = holder_of(path);
    ASSERT_GT(child, 0);
    EXPECT_EQ(std::get<LockHeld>(must(File::lock(path))).holder, child);
    end(child);
    EXPECT_FALSE(is_held(must(File::lock(path))));
    // Taking the lock leaves the file's text alone.
    EXPECT_EQ(must(read_file(path)), "1");
}

// Whatever sits at the lock's path and cannot be relied on makes way for a new plain file. The
// cases are links, an empty folder, a fifo, a file with loose permissions and a folder with
// content.
TEST(FileLock, TakesThePlaceOfWhatOthersCouldHoldOrWhatLeadsElsewhere) {
    const TempDir dir;
    const fs::path target = dir.write("target", "untouched");
    const fs::path path = dir / "lock";
    for (const auto& plant : std::initializer_list<std::function<void()>>{
             [&] { fs::create_symlink(target, path); },
             [&] { fs::create_symlink(dir / "nowhere", path); },
             [&] { fs::create_directory(path); },
             [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         }) {
        plant();
        const auto taken = must(File::lock(path));
        EXPECT_FALSE(is_held(taken));
        // Looks at the entry itself, as following a link to a plain file would pass by mistake.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        // Clears the path, so that the next round can plant something else there.
        fs::remove(path);
    }
    EXPECT_EQ(must(read_file(target)), "untouched");
    // Opening through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // Whoever could open the file may be holding it.
    dir.write("lock", "loose");
    const pid_t stranger = holder_of(path);
    ASSERT_GT(stranger, 0);
    // Granted although the stranger still holds its lock: that lock is on the old file, which no
    // longer has this name. The private mode and the empty text below belong to the new one.
    EXPECT_FALSE(is_held(must(File::lock(path))));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(must(read_file(path)), "");
    end(stranger);
    fs::remove(path);

    // A folder that holds something is not thrown away, but set aside whole.
    fs::create_directories(path / "kept/deeper");
    const auto taken = must(File::lock(path));
    ASSERT_FALSE(is_held(taken));
    // A reference into taken, which must therefore outlive it.
    const std::vector<fs::path>& set_aside = std::get<Locked>(taken).set_aside;
    ASSERT_EQ(set_aside.size(), 1U);
    EXPECT_TRUE(set_aside[0].filename().native().starts_with("lock.set-aside."));
    EXPECT_TRUE(fs::exists(set_aside[0] / "kept/deeper"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
}

TEST(FileLock, NamesOnlyAHolderThatHoldsItNow) {
    const TempDir dir;
    const fs::path path = dir / "lock";
    // The process that took the lock hands it on to its child and ends, which leaves its number in the table.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t taker = ::fork();
    if (taker == 0) {
        // The lock belongs to the open file, which the forked child shares, so it lasts until both
        // processes have closed it.
        const int held = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (held < 0 || ::flock(held, LOCK_EX) != 0) {
            ::_exit(1);
        }
        if (::fork() == 0) {
            // The heir sends its own number, since the test is its grandparent and does not learn
            // it from a fork.
            const pid_t heir = ::getpid();
            std::ignore = ::write(ready[1], &heir, sizeof(heir));
            ::pause();
        }
        ::_exit(0);
    }
    pid_t heir = 0;
    ASSERT_EQ(::read(ready[0], &heir, sizeof(heir)), static_cast<ssize_t>(sizeof(heir)));
    ::close(ready[0]);
    ::close(ready[1]);
    // The taker must be gone and reaped first; until then its number would still name a process.
    ASSERT_EQ(::waitpid(taker, nullptr, 0), taker);
    // The heir is no child of this process, so it is killed without being waited for.
    const ScopeExit ended([&] { ::kill(heir, SIGKILL); });
    // The lock is still refused, but the number in the table belongs to nobody now, so no holder
    // is named.
    EXPECT_EQ(std::get<LockHeld>(must(File::lock(path))).holder, std::nullopt);
}

// Devices are in hexadecimal in the table, so makedev(0xfd, 0x10) with inode 81 finds fd:10:81 and
// gives 4444. The row with an arrow only waits for its lock, so 4343 holds nothing, and -1 and 0
// name no process. A row must match in both device and inode.
TEST(FileLock, HolderIsReadFromTheKernelsTable) {
    const std::string_view table = "1: FLOCK  ADVISORY  WRITE 4242 08:01:77 0 EOF\n"
                                   "1: -> FLOCK  ADVISORY  WRITE 4343 08:01:78 0 EOF\n"
                                   "2: OFDLCK ADVISORY  WRITE -1 08:01:79 0 EOF\n"
                                   "3: FLOCK  ADVISORY  WRITE 0 fd:10:80 0 EOF\n"
                                   "4: POSIX  ADVISORY  WRITE 4444 fd:10:81 0 EOF\n";
    for (const auto& [device, inode, holder] :
         std::initializer_list<std::tuple<uint64_t, uint64_t, std::optional<uint32_t>>>{
             {::makedev(8, 1), 77, 4242},
             {::makedev(8, 2), 77, std::nullopt},
             {::makedev(8, 1), 78, std::nullopt},
             {::makedev(8, 1), 79, std::nullopt},
             {::makedev(0xfd, 0x10), 80, std::nullopt},
             {::makedev(0xfd, 0x10), 81, 4444},
         }) {
        EXPECT_EQ(parse_lock_holder(table, device, inode), holder) << device << ":" << inode;
    }
}

TEST(Error, KeepsItsCodeUnderContextsAndRendersThreeWays) {
    // Contexts wrap from the inside out, so the one added last comes first in the text. The code
    // from the failed read must still be found beneath both.
    const Error error = with_context(read_file("/no/such/file"), "reading {}", "it").error().context("starting");
    EXPECT_TRUE(is_not_found(error));
    EXPECT_EQ(fmt::format("{}", error), "starting");
    EXPECT_EQ(error.chain(), "starting: reading it: No such file or directory");
    EXPECT_EQ(error.report(), "starting\n\nCaused by:\n    0: reading it\n    1: No such file or directory");
}

} // namespace
} // namespace tarnvel
