/*
 * Tests which live calls an owner is shown and in what order. Each call's party is its own digit,
 * so a whole view reads as a short string.
 */
#include "daemon/api/history.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

TEST(LiveCallsView, ShowsTheOwnersCallsNewestFirst) {
    const AccountId line = Uuid::random();
    const auto call = [&](char digit, Duration start, Owner owner, AccountId account) {
        return LiveCall{.id = *Uuid::parse(std::string(32, digit)),
                        .account_id = account,
                        .party = {digit},
                        .started_at = Timestamp(start),
                        .owner_account_id = std::move(owner)};
    };
    // As text, the time of a whole second would sort after a later one with a fraction.
    const std::vector calls{call('1', 1000ms, "ada", line), call('2', 1500ms, "ada", line),
                            call('3', 1000ms, "ada", {}), call('4', 2s, "bob", line),
                            call('5', 2s, std::nullopt, line)};
    const auto shown = [&](const Owner& owner, const AccountFilter& filter) {
        std::string parties;
        for (const LiveCall& live : live_calls_view(calls, owner, filter)) {
            parties += live.party;
        }
        return parties;
    };
    // Call 2 started last. Calls 3 and 1 started together, and 3, with the higher id, comes first.
    EXPECT_EQ(shown("ada", {}), "231");
    // Call 3 belongs to no account, so filtering by the line drops it.
    EXPECT_EQ(shown("ada", {line}), "21");
    // No owner is matched like an owner: it shows only the calls without one, not everybody's.
    EXPECT_EQ(shown(std::nullopt, {}), "5");
}

} // namespace
} // namespace tarnvel::daemon
