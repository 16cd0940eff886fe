#include "daemon/serve/control_file.h"

#include "base/async/blocking.h"
#include "base/json/codec.h"
#include "base/log.h"

#include <unistd.h>

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice"};

Result<> remove_control_file(const fs::path& path) {
    TRY(with_context(remove_file(path), "removing {}", path));
    return {};
}

Result<> write_control_file(const ControlFileTarget& target) {
    const fs::path directory = target.path.parent_path();
    TRY(with_context(make_private_directories(directory), "creating data dir {}", directory));
    const Json content =
        ControlFile{.bind = target.bind, .token = target.token, .pid = static_cast<uint32_t>(::getpid())};
    const fs::path temporary = fs::path(target.path).replace_extension("json.tmp");
    TRY(write_private_file(temporary, content.dump()));
    return rename_file(temporary, target.path);
}

Task<Result<>> apply(const ControlFileTarget& target, bool enabled) {
    return run_blocking("applying control.json", [target, enabled] {
        return enabled ? write_control_file(target) : remove_control_file(target.path);
    });
}

} // namespace

Task<> remove_stale_control_file(ControlFileTarget target) {
    struct LeftBehind {
        std::optional<uint32_t> pid;
    };
    const auto removed =
        co_await run_blocking("removing a stale control.json", [&] -> Result<std::optional<LeftBehind>> {
            const auto left = read_file(target.path);
            if (!left) {
                return std::nullopt;
            }
            TRY(remove_control_file(target.path));
            const auto control = parse_json<ControlFile>(*left);
            return LeftBehind{control ? std::optional(control->pid) : std::nullopt};
        });
    if (!removed) {
        logger.warn("removing a stale control.json failed", {{"err", removed.error()}, {"path", target.path}});
    } else if (*removed) {
        logger.info("removed control.json of a daemon that is gone", {{"pid", (*removed)->pid}, {"path", target.path}});
    }
}

Task<> apply_control_file_at_boot(ControlFileTarget target, Db db) {
    const auto automation = co_await db.get_automation_settings();
    if (!automation) {
        logger.warn("reading automation setting at boot — leaving control.json untouched",
                    {{"err", automation.error()}});
    } else if (const auto applied = co_await apply(target, automation->enabled); !applied) {
        logger.warn("initial control.json apply failed", {{"err", applied.error()}, {"path", target.path}});
    } else if (automation->enabled) {
        logger.info("automation on — wrote control.json", {{"path", target.path}});
    }
}

Task<> automation_reconciler(ControlFileTarget target, Db db, EventSubscription events, StopToken stop) {
    while (const auto delivery = co_await events.receive(stop)) {
        if (!delivery->may_have_changed(DataEntity::AutomationSettings)) {
            continue;
        }
        const auto automation = co_await db.get_automation_settings();
        if (!automation) {
            logger.warn("reading automation pref — leaving control.json as-is", {{"err", automation.error()}});
        } else if (const auto applied = co_await apply(target, automation->enabled); !applied) {
            logger.warn("applying control.json after toggle failed", {{"err", applied.error()}});
        } else {
            logger.info("automation toggle changed — reconciled control.json",
                        {{"enabled", automation->enabled}, {"path", target.path}});
        }
    }
}

Task<> remove_control_file_at_shutdown(ControlFileTarget target) {
    if (const auto removed = co_await apply(target, false); !removed) {
        logger.warn("removing control.json on shutdown failed", {{"err", removed.error()}});
    }
}

} // namespace tarnvel::daemon
