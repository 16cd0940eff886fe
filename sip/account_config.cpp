#include "sip/account_config.h"

namespace tarnvel::sip {
namespace {

// Some providers hand out mail addresses as user names.
Result<Uri> user_uri(std::string_view username, std::string_view host) {
    return Uri::parse(fmt::format("sip:{}@{}", replace_all(username, "@", "%40"), host));
}

} // namespace

Result<Uri> SipAccountConfig::registrar_uri() const {
    return Uri::parse("sip:" + domain);
}

Result<Uri> SipAccountConfig::address_of_record() const {
    return user_uri(username, domain);
}

Result<Uri> SipAccountConfig::contact_uri(const SocketAddress& address) const {
    return user_uri(username, to_string(address));
}

} // namespace tarnvel::sip
