/*
 * Tests how the control file follows the automation setting, how a stale one is removed, and how a
 * data folder is held. The first test runs the real reconciler against a database and an event
 * bus, and lets the simulated clock pass between steps so that the reconciler has acted before the
 * file is looked at.
 */
#include "base/async/task_group.h"
#include "base/async/wait.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "base/testing/sandbox.h"
#include "daemon/serve/control_file.h"
#include "daemon/serve/data_folder.h"

#include <sys/wait.h>
#include <unistd.h>

namespace tarnvel::daemon {
namespace {

using testing::error_of;
using testing::must;

// The simulated clock moves only once everything else has come to rest.
Task<> settle() {
    return wait_any(Duration(1s));
}

SIMULATED_TEST(ControlFile, FollowsTheSettingThroughFailuresAndMissedEvents) {
    const testing::TempDir dir;
    const testing::LogCapture log;
    const EventBus bus;
    const Db db = must(co_await Db::open_at(dir / "tarnvel.db", bus));
    const ControlFileTarget target{dir / "control.json", "127.0.0.1:7421", "token"};
    TaskGroup tasks(co_await asio::this_coro::executor);
    tasks.spawn("reconciler", automation_reconciler(target, db, bus.subscribe(), tasks.stop_token()));

    must(co_await db.set_automation_settings({true}));
    // A directory under the temporary file's name makes the write of the control file fail.
    fs::create_directory(dir / "control.json.tmp");
    bus.publish_change(DataEntity::AutomationSettings);
    co_await settle();
    EXPECT_EQ(log.count("applying control.json after toggle failed"), 1);

    fs::remove(dir / "control.json.tmp");
    // The obstacle is gone, but a change to calls is no reason to try again: the file appears only
    // after the next change to the settings.
    bus.publish_change(DataEntity::Calls);
    co_await settle();
    EXPECT_FALSE(fs::exists(target.path));
    bus.publish_change(DataEntity::AutomationSettings);
    co_await settle();
    EXPECT_TRUE(fs::exists(target.path));

    must(co_await db.set_automation_settings({false}));
    bus.publish_change(DataEntity::AutomationSettings);
    // The loop does not suspend, so the events pile up behind the settings change until the
    // subscriber misses some. The file must go all the same.
    for (size_t i = 0; i < EventBus::capacity; ++i) {
        bus.publish_change(DataEntity::Calls);
    }
    co_await settle();
    EXPECT_FALSE(fs::exists(target.path));

    // The reconciler works on the database, so it is joined before the database's own tasks are
    // stopped.
    co_await tasks.stop_and_join();
    co_await db.stop_followers();
}

SIMULATED_TEST(ControlFile, WhateverTheHolderOfTheFolderFindsIsStale) {
    const testing::TempDir dir;
    const testing::LogCapture log;
    const ControlFileTarget target{dir / "control.json", "127.0.0.1:7421", "token"};
    // Even one that names a live process: no other daemon can have written it while this one holds the folder.
    dir.write("control.json", fmt::format(R"({{"version":1,"bind":"b","token":"t","pid":{}}})", ::getppid()));
    co_await remove_stale_control_file(target);
    EXPECT_FALSE(fs::exists(target.path));
    EXPECT_THAT(log.text(), ::testing::HasSubstr(fmt::format("gone pid={} ", ::getppid())));
    // Content that cannot be parsed does not save the file either.
    dir.write("control.json", "left by a crash");
    co_await remove_stale_control_file(target);
    EXPECT_FALSE(fs::exists(target.path));
    // With no file there, nothing is done or logged, so three calls leave a count of two.
    co_await remove_stale_control_file(target);
    EXPECT_EQ(log.count("removed control.json of a daemon that is gone"), 2);
}

TEST(DataFolder, IsHeldByOneDaemonAtATime) {
    const testing::TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directory(folder);
    // Open to everyone at first, so that the hold has something to tighten.
    fs::permissions(folder, fs::perms::all);
    {
        const HeldDataFolder hold = must(hold_data_folder(folder));
        EXPECT_TRUE(hold.made_private);
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        // A second hold fails even within one process, so the pid in the message is the test's
        // own.
        EXPECT_EQ(error_of(hold_data_folder(folder)),
                  fmt::format("another daemon holds the data folder {} (pid {}); stop it, or give this one a folder of "
                              "its own with TARNVEL_DATA_DIR",
                              folder, ::getpid()));
    }
    // The hold went with the block above, and the folder is free again.
    must(hold_data_folder(folder));
}

} // namespace
} // namespace tarnvel::daemon
