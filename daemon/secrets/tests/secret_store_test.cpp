#include "daemon/secrets/secret_store.h"

#include <gtest/gtest.h>

namespace tarnvel::daemon {
namespace {

TEST(SecretStore, ABatchReplacesItsOwnKeysAndKeepsTheOthers) {
    EXPECT_EQ(get_secret("never stored"), std::nullopt);
    delete_secret("never stored");

    put_secret(platform_token_key, "first");
    put_secret(platform_token_key, "second");
    put_secret(sip_password_key("ann", "example.test"), "ann's");
    put_secrets({{"ann@example.test", "ann's new"}, {"bob@example.test", "bob's"}});
    for (const auto& [key, value] : std::initializer_list<std::pair<std::string_view, std::optional<std::string>>>{
             {platform_token_key, "second"},
             {"ann@example.test", "ann's new"},
             {"bob@example.test", "bob's"},
             {"ann", std::nullopt},
         }) {
        EXPECT_EQ(get_secret(key), value) << key;
    }

    delete_secret("bob@example.test");
    EXPECT_EQ(get_secret("bob@example.test"), std::nullopt);
    EXPECT_EQ(get_secret("ann@example.test"), "ann's new");
}

} // namespace
} // namespace tarnvel::daemon
