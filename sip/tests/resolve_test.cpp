/*
 * Checks how an account becomes a server address: which SRV name is asked for, how the targets are
 * ordered, and how their host look-ups are run and timed. The look-up tests replace name
 * resolution by a `Script`, which answers each host after a set delay on the simulated clock and
 * notes when it was asked. `resolve_srv_targets` gets the script's `lookup()` and is judged by its
 * result, the time it took and the hosts it asked for. The script must outlive the resolving, and
 * its pending answers are stopped at the end.
 */
#include "base/async/task_group.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "sip/resolve.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using tarnvel::testing::must;
using ::testing::ElementsAre;
using ::testing::Pair;

// An empty SRV name means that the host is used directly. This is so with a port, as in `d` with
// 5080, and with an IPv4 or IPv6 literal, which has no records to ask for. Otherwise the transport
// picks `_udp` or `_tcp`, and `server`, if set, is used instead of `domain`.
TEST(Resolve, AsksForSrvRecordsUnlessAPortOrAnAddressIsGiven) {
    const std::pair<SipAccountConfig, ResolvePlan> cases[] = {
        {{.domain = "d"}, {"_sip._udp.d", "d", 5060}},
        {{.domain = "d", .server = "s", .transport = SipTransport::Tcp}, {"_sip._tcp.s", "s", 5060}},
        {{.domain = "d", .port = 5080}, {{}, "d", 5080}},
        {{.domain = "d", .server = "192.0.2.1"}, {{}, "192.0.2.1", 5060}},
        {{.domain = "2001:db8::1"}, {{}, "2001:db8::1", 5060}},
    };
    for (const auto& [config, plan] : cases) {
        EXPECT_EQ(srv_name(config), plan) << plan.host;
    }
}

// The lower priority number comes first, so a, b and c always precede x and y. Within a priority
// the first place is drawn by weight, and a weight of 0 keeps a small chance: with 6, 3 and 0
// there are ten equal outcomes, of which a has six, b three and c one. Over 1000 seeds that makes
// 600, 300 and 100. The equal x and y get about 500 each.
TEST(Resolve, OrdersTargetsByPriorityAndThenByWeightedChance) {
    const std::vector<SrvTarget> targets{{"x", 20, 0}, {"a", 10, 6}, {"y", 20, 0}, {"b", 10, 3}, {"c", 10, 0}};
    std::map<char, int> first_of_priority;
    for (uint64_t seed = 0; seed < 1000; ++seed) {
        std::string order;
        for (const SrvTarget& target : order_srv_targets(targets, seed)) {
            order += target.target;
        }
        // These checks must end the test when they fail, since `order[0]` and `order[3]` are read
        // next and are counted as the first of each priority.
        ASSERT_TRUE(std::ranges::is_permutation(order.substr(0, 3), std::string("abc"))) << order;
        ASSERT_TRUE(std::ranges::is_permutation(order.substr(3), std::string("xy"))) << order;
        ++first_of_priority[order[0]];
        ++first_of_priority[order[3]];
    }
    for (const auto& [target, expected] : {std::pair{'a', 600}, {'b', 300}, {'c', 100}, {'x', 500}}) {
        EXPECT_NEAR(first_of_priority[target], expected, 50) << target;
    }
}

/// How each host's look-up ends, on the simulated clock: after its delay, with its answer. A host without a line is
/// never answered, as when its name server is down.
struct Script {
    struct Line {
        Duration after;
        Result<Addresses> answer;
    };

    Script(const Executor& executor, std::map<std::string, Line> lines) : lines(std::move(lines)), answers(executor) {}

    // The function returned here holds a pointer to this script, so the script must stay where it
    // is while look-ups can still start. It returns the slot at once and leaves the answer to a
    // task; for a host without a line no task is started and the slot stays empty.
    AddressLookup lookup() {
        return [this](const std::string& host) {
            asked.emplace_back(host, now() - start);
            const OneShot<Result<Addresses>> answer;
            if (const auto line = lines.find(host); line != lines.end()) {
                answers.spawn(host, answer_later(answer, line->second, answers.stop_token()));
            }
            return answer;
        };
    }

    // Takes its arguments by value because it runs on after the look-up has returned. The slot's
    // copies share one state, so the send reaches whoever waits on the other copy. When stopped
    // during the delay it sends nothing.
    static Task<> answer_later(OneShot<Result<Addresses>> slot, Line line, StopToken stop) {
        if (co_await sleep_for(line.after, stop)) {
            slot.send(std::move(line.answer));
        }
    }

    std::map<std::string, Line> lines;
    TaskGroup answers;
    // Look-up times count from the script's construction, so it has to be made right before the
    // resolving starts.
    const Instant start = now();
    std::vector<std::pair<std::string, Duration>> asked;
};

asio::ip::address address(std::string_view text) {
    return asio::ip::make_address(text);
}

// Makes one target of each letter, with equal priority and weight, to be tried in the order
// written. A `.` becomes the empty name of the DNS root, by which an SRV record says that there is
// no server.
std::vector<SrvTarget> targets_named(std::string_view names) {
    std::vector<SrvTarget> targets;
    for (const char name : names) {
        targets.push_back({name == '.' ? "" : std::string(1, name), 10, 0, 5060});
    }
    return targets;
}

SIMULATED_TEST(Resolve, TakesTheFirstTargetThatAnswersOnceEachBeforeItHasFailed) {
    const Addresses a{address("192.0.2.1"), address("192.0.2.2")}, b{address("198.51.100.1")};
    const Result<Addresses> refused = fail("failed to lookup address information: Name or service not known");
    struct Case {
        std::string_view about;
        std::string_view targets;
        std::map<std::string, Script::Line> lines;
        std::optional<asio::ip::address> server;
        Duration taken;
        Addresses known;
    };
    // An earlier target is preferred for as long as it may still answer: in the second case b
    // answers at once, but a is waited for and wins after 3 s. `known` lists the addresses in the
    // order in which they came, so b's stand before a's there. In the last case the answer would
    // come 1 s after the limit, and nothing is found.
    const Case cases[] = {
        {"the first answers at once", "abcde", {{"a", {0s, a}}}, a[0], 0s, a},
        {"the first answers late", "abcde", {{"a", {3s, a}}, {"b", {0s, b}}}, a[0], 3s, {b[0], a[0], a[1]}},
        {"the first fails", "abcde", {{"a", {1s, refused}}, {"b", {0s, b}}}, b[0], 1s, b},
        {"the first has no address", "abcde", {{"a", {0s, Addresses()}}, {"b", {2s, b}}}, b[0], 2s, b},
        {"the first never answers", "abcde", {{"b", {1s, b}}}, b[0], TargetLookups::time_limit, b},
        {"the root is no server", ".b", {{"b", {0s, b}}}, b[0], 0s, b},
        {"none answers in time",
         "abc",
         {{"a", {TargetLookups::time_limit + 1s, a}}},
         std::nullopt,
         TargetLookups::time_limit,
         {}},
    };
    for (const auto& [about, names, lines, server, taken, known] : cases) {
        Script script(co_await asio::this_coro::executor, lines);
        const auto resolved = co_await resolve_srv_targets("_sip._udp.d", targets_named(names), script.lookup(), {});
        EXPECT_EQ(now() - script.start, taken) << about;
        EXPECT_EQ(resolved.transform([](const ResolvedServer& found) { return found.address; }),
                  server.transform([](const asio::ip::address& ip) { return SocketAddress(ip, 5060); }))
            << about;
        EXPECT_EQ(resolved ? resolved->provider_addresses : Addresses(), known) << about;
        // Side by side, from the start.
        EXPECT_EQ(script.asked.size(), std::ranges::count_if(names, [](char name) { return name != '.'; })) << about;
        EXPECT_TRUE(std::ranges::all_of(script.asked, [](const auto& asked) { return asked.second == 0s; })) << about;
        // Answers still on their way, such as the one due after the limit, must end before the
        // script they belong to goes out of scope.
        co_await script.answers.stop_and_join();
    }
}

SIMULATED_TEST(Resolve, TheBackupsAddTheirAddressesAsTheyAnswerWithinTheirTimeLimit) {
    const Addresses a{address("192.0.2.1")}, c{address("192.0.2.3"), address("192.0.2.1")}, e{address("192.0.2.5")};
    Script script(co_await asio::this_coro::executor,
                  {{"a", {0s, a}},
                   {"c", {2s, c}},
                   {"d", {1s, fail("failed to lookup address information: Name or service not known")}},
                   {"e", {TargetLookups::time_limit + 1s, e}}});
    auto resolved = must(co_await resolve_srv_targets("_sip._udp.d", targets_named("abcde"), script.lookup(), {}));
    EXPECT_EQ(resolved.provider_addresses, a);
    // Must end the test if there are no backups, as `later` is dereferenced below.
    CO_ASSERT(resolved.later);

    EXPECT_EQ(co_await resolved.later->next_addresses({}), c);
    EXPECT_EQ(now() - script.start, 2s);
    EXPECT_EQ(co_await resolved.later->next_addresses({}), std::nullopt);
    EXPECT_EQ(now() - script.start, TargetLookups::time_limit);
    co_await script.answers.stop_and_join();
}

// The first eight are silent and hold their places until the time limit, and only then are i and j
// asked. As i answers at once, the whole takes just one limit. The limit therefore counts for each
// look-up from its own start; counted from the beginning, it would leave i no time.
SIMULATED_TEST(Resolve, LooksUpOnlyAFewTargetsAtOnce) {
    const Addresses i{address("192.0.2.9")};
    Script script(co_await asio::this_coro::executor, {{"i", {0s, i}}});
    const auto resolved = co_await resolve_srv_targets("_sip._udp.d", targets_named("abcdefghij"), script.lookup(), {});
    EXPECT_EQ(must(resolved).address, SocketAddress(i[0], 5060));
    EXPECT_EQ(now() - script.start, TargetLookups::time_limit);
    // The list below is written for eight at once and has to change with this number.
    static_assert(TargetLookups::max_at_once == 8);
    EXPECT_THAT(script.asked, ElementsAre(Pair("a", 0s), Pair("b", 0s), Pair("c", 0s), Pair("d", 0s), Pair("e", 0s),
                                          Pair("f", 0s), Pair("g", 0s), Pair("h", 0s),
                                          Pair("i", TargetLookups::time_limit), Pair("j", TargetLookups::time_limit)));
    co_await script.answers.stop_and_join();
}

// No host answers, so only the stop can end the wait after 1 s, well before the time limit.
SIMULATED_TEST(Resolve, StopsWaitingForTargetsAtTheStop) {
    Script script(co_await asio::this_coro::executor, {});
    const StopSource stop;
    TaskGroup stopper(co_await asio::this_coro::executor);
    // The source is a parameter and not a capture: the lambda object is gone after this statement,
    // while the coroutine keeps its parameters in its own frame. The copy shares its state with
    // `stop`, whose token the resolver holds.
    stopper.spawn("stop", [](StopSource stop) -> Task<> {
        co_await sleep_for(1s, {});
        stop.request();
    }(stop));
    EXPECT_EQ(co_await resolve_srv_targets("_sip._udp.d", targets_named("ab"), script.lookup(), stop.token()),
              std::nullopt);
    EXPECT_EQ(now() - script.start, 1s);
    co_await stopper.join();
}

} // namespace
} // namespace tarnvel::sip
