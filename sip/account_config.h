#pragma once

#include "base/describe.h"
#include "sip/message/uri.h"
#include "sip/socket_address.h"
#include "sip/stack/digest.h"

namespace tarnvel::sip {

/// Chooses the SRV name and nothing else: signalling always travels over UDP.
BOOST_DEFINE_ENUM_CLASS(SipTransport, Udp, Tcp)

/// What the stack knows of an account.
struct SipAccountConfig {
    /// "sip:domain"
    Result<Uri> registrar_uri() const;
    /// "sip:username@domain"
    Result<Uri> address_of_record() const;
    /// "sip:username@address"
    Result<Uri> contact_uri(const SocketAddress& address) const;
    DigestCredentials credentials() const { return {auth_username.value_or(username), password}; }

    bool operator==(const SipAccountConfig&) const = default;

    std::string username;
    std::string password;
    std::string domain;
    std::optional<std::string> auth_username;
    std::optional<std::string> server;
    std::optional<uint16_t> port;
    SipTransport transport = SipTransport::Udp;
};

} // namespace tarnvel::sip
