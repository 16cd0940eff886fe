/*
 * Converts account records to the platform's items and back; copy_settings carries the like-named
 * fields both ways, and each conversion handles id, transport, time and deletion itself.
 */
#include "daemon/sync/account_items.h"

namespace tarnvel::daemon {
namespace {

using platform::VoiceTransport;

/// The fields that both forms name and type alike.
void copy_settings(const auto& from, auto& to) {
    // Serves both directions, so a field left out here keeps its default in either.
    to.enabled = from.enabled;
    to.display_name = from.display_name;
    to.username = from.username;
    to.domain = from.domain;
    to.auth_username = from.auth_username;
    to.server = from.server;
    to.port = from.port;
    to.register_expires = from.register_expires;
    to.keepalive_secs = from.keepalive_secs;
    to.disclosure_enabled = from.disclosure_enabled;
}

} // namespace

platform::AccountSyncItem to_account_item(const AccountSyncRecord& account) {
    // A transport other than Tcp becomes Udp, here and on the way back.
    platform::AccountSyncItem item{.source_id = account.id.to_string(),
                                   .transport = account.transport == SipTransport::Tcp ? VoiceTransport::Tcp
                                                                                       : VoiceTransport::Udp,
                                   .updated_at = us_to_rfc3339(account.updated_at_us).value_or("")};
    copy_settings(account, item);
    if (account.deleted) {
        // The record has just a flag, so the time of the last change serves as the time of
        // deletion. On the way back only the presence of deleted_at counts.
        item.deleted_at = item.updated_at;
    }
    return item;
}

std::optional<AccountSyncRecord> from_account_item(const platform::VoiceAccountRecord& item) {
    const auto id = Uuid::parse(item.source_id);
    if (!id) {
        return std::nullopt;
    }
    // The outer braces go by position: the settings, then updated_at_us, then deleted.
    AccountSyncRecord account{
        {.id = *id, .transport = item.transport == VoiceTransport::Tcp ? SipTransport::Tcp : SipTransport::Udp},
        rfc3339_to_us(item.updated_at).value_or(0),
        item.deleted_at.has_value()};
    copy_settings(item, account);
    return account;
}

} // namespace tarnvel::daemon
