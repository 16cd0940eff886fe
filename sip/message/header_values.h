#pragma once

#include "sip/message/syntax.h"
#include "sip/message/uri.h"

/// Typed readers and printers of header values. Of a comma-separated list each reads the first element.
namespace tarnvel::sip {

/// The value of From, To, Contact, Route and their like.
struct NameAddr {
    static std::optional<NameAddr> parse(std::string_view text);
    /// The URI always stands in angle brackets, the display name always in quotes.
    std::string to_string() const;

    std::optional<std::string> tag() const;

    Uri uri;
    Parameters parameters;
    /// Without quotes and escapes. The peer's bytes, which need not be UTF-8.
    std::optional<std::string> display_name;
};

struct Via {
    static std::optional<Via> parse(std::string_view text);
    std::string to_string() const;

    /// "SIP/2.0/UDP"
    std::string protocol;
    HostPort sent_by;
    Parameters parameters;
};

struct CSeq {
    static std::optional<CSeq> parse(std::string_view text);
    std::string to_string() const;

    uint32_t number;
    std::string method;
};

} // namespace tarnvel::sip
