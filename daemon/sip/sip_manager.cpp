/*
 * Holds one `Line` for each account and passes requests on to it. Methods that wait on a line keep
 * its `shared_ptr`, both so that it outlives the wait and so that `forget_account` can tell
 * whether it is in use. Lookups of runtimes and calls compare owners, so nothing started for one
 * owner is found once another has signed in.
 */
#include "daemon/sip/sip_manager.h"

#include "daemon/secrets/secret_store.h"
#include "daemon/sip/line.h"

namespace tarnvel::daemon {

struct SipManager::State {
    Line* find(const AccountId& id) const {
        const auto found = lines.find(id);
        return found == lines.end() ? nullptr : found->second.get();
    }

    // After a change of sign-in a line may still hold the former owner's runtime until it has shut
    // down. Comparing owners hides it from that moment on.
    AccountRuntime* usable_runtime(const Line& line) const {
        AccountRuntime* runtime = line.runtime();
        return runtime && runtime->owner() == services.platform.platform_account_id() ? runtime : nullptr;
    }

    SipServices services;
    Executor control;
    /// Whoever waits on a line holds it, so a line that only this map holds has nobody at work on it.
    std::map<AccountId, std::shared_ptr<Line>> lines;
    // Set by `shutdown` and not cleared again; it refuses further bring-ups.
    bool closed = false;
};

SipManager::SipManager(SipServices services, Executor control)
    : state_(std::make_shared<State>(std::move(services), std::move(control))) {}

std::shared_ptr<Line> SipManager::line(const AccountId& id) const {
    // An unknown id gets an empty slot that is filled at once, so even a shutdown of an unknown
    // account leaves a line in the map. Plain queries use `find` instead.
    auto& line = state_->lines[id];
    if (!line) {
        line = std::make_shared<Line>(state_->services, id, state_->control);
    }
    return line;
}

Task<Result<>> SipManager::bring_up_account(SipAccountSettings account, std::string password) const {
    if (state_->closed) {
        co_return fail("the daemon is shutting down");
    }
    const auto held = line(account.id);
    co_return co_await held->bring_up({account, std::move(password)});
}

Task<> SipManager::start_account_with_saved_password(SipAccountSettings account) const {
    const std::string aor = sip_password_key(account.username, account.domain);
    if (auto password = get_secret(aor)) {
        // The line has logged and published a failure.
        std::ignore = co_await bring_up_account(std::move(account), std::move(*password));
        co_return;
    }
    sip_logger.warn("no saved password — account not started", {{"aor", aor}});
    const auto held = line(account.id);
    // A full shutdown and not just a new status, because the line may still be running with a
    // password it was given earlier.
    co_await held->shut_down({AccountState::Failed, "no saved password for " + aor});
}

Task<> SipManager::shutdown_sip_runtime(AccountId id) const {
    const auto held = line(id);
    co_await held->shut_down();
}

Task<> SipManager::forget_account(AccountId id) const {
    const auto held = line(id);
    co_await held->shut_down();
    // The map and `held` make two. A third holder is a task that came to this line during the
    // shutdown, and erasing the line then would let `line` create a second one for the same
    // account beside it.
    if (held.use_count() == 2) {
        state_->lines.erase(id);
    }
}

Task<> SipManager::stop_all_runtimes() const {
    // Side by side, so that a server that does not answer keeps no other line's call going.
    TaskGroup stopping(state_->control);
    // Nothing waits inside the loop and the tasks look up ids that exist, so the map does not
    // change during the iteration. Each task has its own copy of the id.
    for (const auto& [id, line] : state_->lines) {
        stopping.spawn("SIP account shutdown", shutdown_sip_runtime(id));
    }
    co_await stopping.join();
}

Task<> SipManager::stop_lines_outside(Owner scope) const {
    TaskGroup stopping(state_->control);
    for (const auto& [id, line] : state_->lines) {
        // Lines that are not up are passed over, which also keeps the error of a failed one: a
        // shutdown would replace it with the default status.
        if (line->is_up() && line->owner() != scope) {
            stopping.spawn("SIP account shutdown", shutdown_sip_runtime(id));
        }
    }
    co_await stopping.join();
}

Task<> SipManager::shutdown() const {
    // Set before the wait, so that no bring-up can start a line which the loop has already passed.
    state_->closed = true;
    co_await stop_all_runtimes();
}

AccountStatus SipManager::account_state(const AccountId& id) const {
    const Line* line = state_->find(id);
    // An account without a line has the same status as one that was plainly shut down.
    return line ? line->status() : AccountStatus{};
}

AccountRuntime* SipManager::find_runtime(const AccountId& id) const {
    const Line* line = state_->find(id);
    return line ? state_->usable_runtime(*line) : nullptr;
}

std::shared_ptr<Call> SipManager::find_call(const CallId& id) const {
    // A call id does not tell its account, so the lines are searched in turn, passing over those
    // without a usable runtime.
    for (const auto& [account_id, line] : state_->lines) {
        const AccountRuntime* runtime = state_->usable_runtime(*line);
        if (auto call = runtime ? runtime->find_call(id) : nullptr) {
            return call;
        }
    }
    return nullptr;
}

const SipServices& SipManager::services() const {
    return state_->services;
}

} // namespace tarnvel::daemon
