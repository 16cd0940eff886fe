/*
 * Checks how the account input parser treats an explicit null. For members that may be unset it
 * must equal leaving the member out; for members with a default it must be an error that names the
 * expected type.
 */
#include "base/testing/expect.h"
#include "daemon/api/accounts.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace testing;
using ::testing::StartsWith;

// The members sufficient for a valid account; every case adds one more to them.
constexpr std::string_view required = R"("display_name":"Office","username":"alice","domain":"rig.test")";

JsonResult<AccountInput> with(std::string_view member) {
    return parse_json<AccountInput>(fmt::format("{{{},{}}}", required, member));
}

TEST(AccountInput, NullIsNoneWhereASettingMayBeNoneAndRefusedWhereItHasADefault) {
    // Comparing whole dumps also shows that a null leaves the other members untouched.
    const std::string bare = Json(must(parse_json<AccountInput>(fmt::format("{{{}}}", required)))).dump();
    for (const auto* key : {"id", "auth_username", "server", "port", "keepalive_secs", "password"}) {
        EXPECT_EQ(Json(must(with(fmt::format(R"("{}":null)", key)))).dump(), bare) << key;
    }
    for (const auto& [key, expected] : {std::pair{"enabled", "a boolean"},
                                        {"transport", "variant identifier"},
                                        {"register_expires", "u32"},
                                        {"disclosure_enabled", "a boolean"},
                                        {"sync_policy", "variant identifier"}}) {
        // Only the start of the message is compared, so the position after "at" may change freely.
        EXPECT_THAT(error_of(with(fmt::format(R"("{}":null)", key))),
                    StartsWith(fmt::format("invalid type: null, expected {} at ", expected)))
            << key;
    }
}

} // namespace
} // namespace tarnvel::daemon
