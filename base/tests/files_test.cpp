#include "base/files.h"
#include "base/testing/expect.h"
#include "base/testing/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace tarnvel {
namespace {

using namespace testing;

TEST(PrivateFile, TightensAnExistingFileAndFollowsNoLink) {
    const TempDir dir;
    const fs::path loose = dir.write("loose", "a longer old secret");
    fs::permissions(loose, fs::perms::all);
    must(write_private_file(loose, "new"));
    EXPECT_EQ(fs::status(loose).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    fs::create_symlink(loose, dir / "link");
    EXPECT_TRUE(error_of(write_private_file(dir / "link", "x"))
                    .starts_with(fmt::format("opening {} for write: ", dir / "link")));
    EXPECT_EQ(must(read_file(loose)), "new");
}

TEST(PrivateDirectories, AreMadeForTheOwnerAloneAndLeaveWhatExists) {
    const TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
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
    must(must(AtomicFile::create(path)).write("half"));
    EXPECT_EQ(must(read_file(path)), "old");

    const std::string large(200'000, 'x');
    must(write_file_atomically(path, large));
    EXPECT_EQ(must(read_file(path)), large);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(FileLock, HasOneHolderAtATimeUntilItsProcessEndsHoweverItEnds) {
    const TempDir dir;
    const fs::path path = dir / "lock";
    {
        const auto first = must(File::lock(path));
        ASSERT_TRUE(first);
        EXPECT_FALSE(must(File::lock(path)));
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    dir.write("lock", "kept");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int held = ::open(path.c_str(), O_RDWR);
        const char locked = held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
        std::ignore = ::write(ready[1], &locked, 1);
        ::pause();
        ::_exit(0);
    }
    char locked = 0;
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    EXPECT_EQ(locked, 1);
    EXPECT_FALSE(must(File::lock(path)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(must(File::lock(path)));
    EXPECT_EQ(must(read_file(path)), "kept");
    ::close(ready[0]);
    ::close(ready[1]);

    fs::create_symlink(path, dir / "link");
    EXPECT_FALSE(File::lock(dir / "link"));
}

TEST(Error, KeepsItsCodeUnderContextsAndRendersThreeWays) {
    const Error error = with_context(read_file("/no/such/file"), "reading {}", "it").error().context("starting");
    EXPECT_TRUE(is_not_found(error));
    EXPECT_EQ(fmt::format("{}", error), "starting");
    EXPECT_EQ(error.chain(), "starting: reading it: No such file or directory");
    EXPECT_EQ(error.report(), "starting\n\nCaused by:\n    0: reading it\n    1: No such file or directory");
}

} // namespace
} // namespace tarnvel
