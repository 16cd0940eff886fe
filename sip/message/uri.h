#pragma once

#include "base/error.h"
#include "sip/message/syntax.h"

#include <cstdint>
#include <optional>

namespace tarnvel::sip {

/// A host name, an IPv4 address or an IPv6 address in square brackets, and perhaps a port.
struct HostPort {
    static std::optional<HostPort> parse(std::string_view text);
    std::string to_string() const;

    std::string host;
    std::optional<uint16_t> port;
};

/// A URI that prints as it was read. It holds no control character, blank, angle bracket or double quote, so it is
/// safe in any header. Only "sip:" and "sips:" are taken apart; other schemes, such as "tel:", have no user or host.
class Uri {
public:
    static Result<Uri> parse(std::string_view text);

    const std::string& to_string() const { return text_; }
    /// In lower case.
    std::string scheme() const;
    /// Still escaped, and without a password. Empty when there is none.
    const std::string& user() const { return user_; }
    const HostPort& host_port() const { return host_port_; }
    /// Those after the host and port, up to any headers.
    const Parameters& parameters() const { return parameters_; }

    /// Compares the texts.
    bool operator==(const Uri& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::string user_;
    HostPort host_port_;
    Parameters parameters_;
};

} // namespace tarnvel::sip

template <>
struct fmt::formatter<tarnvel::sip::Uri> : fmt::formatter<std::string_view> {
    auto format(const tarnvel::sip::Uri& uri, auto& out) const {
        return formatter<std::string_view>::format(uri.to_string(), out);
    }
};
