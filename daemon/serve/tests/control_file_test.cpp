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
    fs::create_directory(dir / "control.json.tmp");
    bus.publish_change(DataEntity::AutomationSettings);
    co_await settle();
    EXPECT_EQ(log.count("applying control.json after toggle failed"), 1);

    fs::remove(dir / "control.json.tmp");
    bus.publish_change(DataEntity::Calls);
    co_await settle();
    EXPECT_FALSE(fs::exists(target.path));
    bus.publish_change(DataEntity::AutomationSettings);
    co_await settle();
    EXPECT_TRUE(fs::exists(target.path));

    must(co_await db.set_automation_settings({false}));
    bus.publish_change(DataEntity::AutomationSettings);
    for (size_t i = 0; i < EventBus::capacity; ++i) {
        bus.publish_change(DataEntity::Calls);
    }
    co_await settle();
    EXPECT_FALSE(fs::exists(target.path));

    co_await tasks.stop_and_join();
    co_await db.stop_followers();
}

SIMULATED_TEST(ControlFile, OnlyAFileWhoseProcessIsGoneIsStale) {
    const testing::TempDir dir;
    const ControlFileTarget target{dir / "control.json", "127.0.0.1:7421", "token"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    const auto file_of = [](auto pid, std::optional<ProcessStart> started = std::nullopt) {
        return fmt::format(R"({{"version":1,"bind":"b","token":"t","pid":{}{}}})", pid,
                           started ? R"(,"started":)" + Json(*started).dump() : "");
    };
    const ProcessStart parent = must(process_start(::getppid()));
    // A process that began after the file was written has only taken the id of the one that wrote it. Where the file
    // says when its writer began, that is all that counts: the wall clock may have been set since it was written.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::days(365);
    for (const auto& [content, stale, written_long_ago] : std::initializer_list<std::tuple<std::string, bool, bool>>{
             {file_of(child), true, false},
             {file_of(::getpid()), true, false},
             {file_of(0), true, false},
             {file_of(::getppid()), false, false},
             {file_of(::getppid()), true, true},
             {file_of(1), false, false},
             {"left by a crash", false, false},
             {file_of(::getppid(), parent), false, true},
             {file_of(::getppid(), ProcessStart{parent.boot_id, parent.ticks + 1}), true, false},
             {file_of(::getppid(), ProcessStart{"another boot", parent.ticks}), true, false},
         }) {
        dir.write("control.json", content);
        if (written_long_ago) {
            fs::last_write_time(target.path, long_ago);
        }
        co_await remove_stale_control_file(target);
        EXPECT_EQ(fs::exists(target.path), !stale) << content << written_long_ago;
    }
    fs::remove(target.path);
    co_await remove_stale_control_file(target);
}

TEST(DataFolder, IsHeldByOneDaemonAtATime) {
    const testing::TempDir dir;
    const fs::path folder = dir / "data";
    {
        const File hold = must(hold_data_folder(folder));
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        EXPECT_EQ(error_of(hold_data_folder(folder)),
                  fmt::format("another daemon holds the data folder {} (pid {}); stop it, or give this one a folder of "
                              "its own with TARNVEL_DATA_DIR",
                              folder, ::getpid()));
    }
    must(hold_data_folder(folder));
}

} // namespace
} // namespace tarnvel::daemon
