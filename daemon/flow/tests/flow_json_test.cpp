#include "base/testing/expect.h"
#include "daemon/flow/flow_json.h"

#include <gtest/gtest.h>

namespace tarnvel::daemon {
namespace {

using namespace testing;

TEST(FlowJson, ADefinitionNamesItsOwnerOnlyWhenItHasOne) {
    StoredFlowDefinition definition{"f", std::nullopt, "Desk", 3, "a: b", TimestampUs(1740830400s)};
    const std::string rest = R"("name":"Desk","version":3,"yaml":"a: b","updated_at":"2025-03-01T12:00:00Z"})";
    EXPECT_EQ(serialize_flow_definition(definition).dump(), R"({"id":"f",)" + rest);
    definition.owner_account_id = "ada";
    EXPECT_EQ(serialize_flow_definition(definition).dump(), R"({"id":"f","owner_account_id":"ada",)" + rest);

    // A year that RFC 3339 cannot write is written as the epoch, as a time that the store cannot hold reads.
    using std::chrono::sys_days, std::chrono::year;
    for (const auto& [time, text] :
         {std::pair{TimestampUs(sys_days(year(10000) / 1 / 1)) - 1us, "9999-12-31T23:59:59.999999Z"},
          {TimestampUs(sys_days(year(0) / 1 / 1)), "0000-01-01T00:00:00Z"},
          {TimestampUs(sys_days(year(-1) / 12 / 31)), "1970-01-01T00:00:00Z"}}) {
        definition.updated_at = time;
        EXPECT_EQ(serialize_flow_definition(definition)["updated_at"], Json(text)) << text;
    }
}

// Each span is cut to whole milliseconds once, as a call's duration is: 12.5 s less 10.0009 s is 2499 ms, and not
// the 2500 ms between the two times cut apart.
TEST(FlowJson, StepsAreTimedFromTheBaseAndKeepOnlyWellTypedValues) {
    const auto event = [](std::string at, std::string_view detail) {
        return StoredEvent{.at = std::move(at), .detail = must(Json::parse(detail))};
    };
    const std::string later = "1970-01-01T00:00:12.5Z";
    const std::vector events{
        event("1970-01-01T00:00:09.75Z", R"({"node":"h","step":{"detail":"hours","open":false}})"),
        event("yesterday", R"({"step":{"detail":"spoke"}})"),
        event(later, R"({"step":{"secs":1}})"),
        event(later, "[]"),
        StoredEvent{.at = later},
        event(later, R"({"node":"m","step":{"detail":"x","digit":"3","secs":12,"target":"t","answered":true}})"),
        event(later, R"({"node":7,"step":{"detail":"y","digit":3,"secs":12.5,"open":"yes"}})"),
    };
    EXPECT_EQ(Json(serialize_flow_steps(events, must(parse_rfc3339("1970-01-01T00:00:10.0009Z")))).dump(),
              R"([{"atMs":0,"kind":"hours","node":"h","open":false},)"
              R"({"atMs":2499,"kind":"x","node":"m","digit":"3","secs":12,"target":"t","answered":true},)"
              R"({"atMs":2499,"kind":"y"}])");
}

} // namespace
} // namespace tarnvel::daemon
