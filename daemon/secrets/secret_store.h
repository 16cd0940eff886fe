#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

/// The process's secrets: the platform credential and the SIP passwords. They are held in memory only and never
/// logged. Any thread may call these.
namespace tarnvel::daemon {

using Secrets = std::map<std::string, std::string, std::less<>>;

/// Holds the platform's `StoredCredential`, as JSON.
inline constexpr std::string_view platform_token_key = "platform-token";
/// Holds a SIP account's password.
std::string sip_password_key(std::string_view username, std::string_view domain);

std::optional<std::string> get_secret(std::string_view key);
void put_secret(std::string_view key, std::string value);
/// A reader sees all of them or none.
void put_secrets(Secrets secrets);
void delete_secret(std::string_view key);

} // namespace tarnvel::daemon
