#include "daemon/secrets/secret_store.h"

#include <fmt/format.h>

#include <mutex>

namespace tarnvel::daemon {
namespace {

struct SecretStore {
    std::mutex mutex;
    Secrets secrets;
};

SecretStore store;

} // namespace

std::string sip_password_key(std::string_view username, std::string_view domain) {
    return fmt::format("{}@{}", username, domain);
}

std::optional<std::string> get_secret(std::string_view key) {
    const std::scoped_lock lock(store.mutex);
    const auto found = store.secrets.find(key);
    return found == store.secrets.end() ? std::nullopt : std::optional(found->second);
}

void put_secret(std::string_view key, std::string value) {
    put_secrets({{std::string(key), std::move(value)}});
}

void put_secrets(Secrets secrets) {
    const std::scoped_lock lock(store.mutex);
    secrets.merge(store.secrets);
    store.secrets = std::move(secrets);
}

void delete_secret(std::string_view key) {
    const std::scoped_lock lock(store.mutex);
    store.secrets.erase(std::string(key));
}

} // namespace tarnvel::daemon
