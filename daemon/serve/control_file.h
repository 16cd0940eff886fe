#pragma once

#include "daemon/db/db.h"
#include "daemon/serve/control_file_format.h"

/// "control.json" tells the command line and the MCP server how to reach the daemon. It exists only while the daemon
/// runs with automation on.
namespace tarnvel::daemon {

struct ControlFileTarget {
    fs::path path;
    std::string bind;
    std::string token;
};

/// A crash leaves the file behind, naming a port that anyone may have taken since. Only for the daemon that holds the
/// data folder: whatever file is there, a daemon that is gone left it. Removes it whatever the setting.
Task<> remove_stale_control_file(ControlFileTarget target);

/// Writes or removes the file as the stored setting says. Like the rest here, it logs a failure and goes on.
Task<> apply_control_file_at_boot(ControlFileTarget target, Db db);

/// Does the same whenever the setting may have changed.
Task<> automation_reconciler(ControlFileTarget target, Db db, EventSubscription events, StopToken stop);

/// Once the reconciler has ended, or it could write the file again.
Task<> remove_control_file_at_shutdown(ControlFileTarget target);

} // namespace tarnvel::daemon
