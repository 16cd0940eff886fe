#include "sip/resolve.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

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

TEST(Resolve, OrdersTargetsByPriorityAndThenByWeightedChance) {
    const std::vector<SrvTarget> targets{{"x", 20, 0}, {"a", 10, 6}, {"y", 20, 0}, {"b", 10, 3}, {"c", 10, 0}};
    std::map<char, int> first_of_priority;
    for (uint64_t seed = 0; seed < 1000; ++seed) {
        std::string order;
        for (const SrvTarget& target : order_srv_targets(targets, seed)) {
            order += target.target;
        }
        ASSERT_TRUE(std::ranges::is_permutation(order.substr(0, 3), std::string("abc"))) << order;
        ASSERT_TRUE(std::ranges::is_permutation(order.substr(3), std::string("xy"))) << order;
        ++first_of_priority[order[0]];
        ++first_of_priority[order[3]];
    }
    for (const auto& [target, expected] : {std::pair{'a', 600}, {'b', 300}, {'c', 100}, {'x', 500}}) {
        EXPECT_NEAR(first_of_priority[target], expected, 50) << target;
    }
}

} // namespace
} // namespace tarnvel::sip
