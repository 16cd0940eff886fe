#pragma once

#include "daemon/events/words.h"

namespace tarnvel::daemon {

BOOST_DEFINE_ENUM_CLASS(SipTransport, Udp, Tcp)

/// A `Local` account never leaves the machine. The others are uploaded, and so is their deletion.
BOOST_DEFINE_ENUM_CLASS(SyncPolicy, Local, Config, ConfigSecret)

/// What a phone line is, wherever it is kept. Its password lives in the secret store.
struct SipAccountFields {
    AccountId id;
    bool enabled = true;
    std::string display_name;
    std::string username;
    std::string domain;
    std::optional<std::string> auth_username;
    std::optional<std::string> server;
    std::optional<uint16_t> port;
    SipTransport transport = SipTransport::Udp;
    uint32_t register_expires = 60;
    std::optional<uint32_t> keepalive_secs;
    bool disclosure_enabled = true;

    bool operator==(const SipAccountFields&) const = default;
};
BOOST_DESCRIBE_STRUCT(SipAccountFields, (),
                      (id, enabled, display_name, username, domain, auth_username, server, port, transport,
                       register_expires, keepalive_secs, disclosure_enabled))

/// One phone line as the daemon keeps it.
struct SipAccountSettings : SipAccountFields {
    SyncPolicy sync_policy = SyncPolicy::Local;

    bool operator==(const SipAccountSettings&) const = default;
    static constexpr JsonRules json_rules{.defaulted =
                                              "enabled transport register_expires disclosure_enabled sync_policy"};
};
BOOST_DESCRIBE_STRUCT(SipAccountSettings, (SipAccountFields), (sync_policy))

/// One state of an account as it is exchanged with the platform, in either direction.
struct AccountSyncRecord : SipAccountFields {
    int64_t updated_at_us = 0;
    bool deleted = false;
};
BOOST_DESCRIBE_STRUCT(AccountSyncRecord, (SipAccountFields), (updated_at_us, deleted))

} // namespace tarnvel::daemon
