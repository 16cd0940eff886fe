#pragma once

#include "sip/message/headers.h"
#include "sip/message/status.h"
#include "sip/message/uri.h"

#include <variant>

namespace tarnvel::sip {

namespace method {
inline constexpr char ack[] = "ACK";
inline constexpr char bye[] = "BYE";
inline constexpr char cancel[] = "CANCEL";
inline constexpr char info[] = "INFO";
inline constexpr char invite[] = "INVITE";
inline constexpr char notify[] = "NOTIFY";
inline constexpr char options[] = "OPTIONS";
inline constexpr char prack[] = "PRACK";
inline constexpr char refer[] = "REFER";
inline constexpr char register_[] = "REGISTER";
inline constexpr char update[] = "UPDATE";
} // namespace method

struct Request {
    std::string method;
    Uri uri;
    Headers headers;
    std::string body;

    bool operator==(const Request&) const = default;
};

struct Response {
    bool is_provisional() const { return sip::is_provisional(status); }
    bool is_success() const { return sip::is_success(status); }
    /// 401 or 407.
    bool is_challenge() const {
        return status == status::unauthorized || status == status::proxy_authentication_required;
    }
    /// "486 BusyHere"
    std::string status_text() const { return sip::status_text(status, reason); }

    StatusCode status = 0;
    std::string reason;
    Headers headers;
    std::string body;

    bool operator==(const Response&) const = default;
};

using Message = std::variant<Request, Response>;

/// One SIP/2.0 datagram. Only a bad first line or a response's body shorter than its Content-Length fails it; a line
/// that is no header is left out, and so are bytes beyond the Content-Length (RFC 3261 section 18.3). A request whose
/// body falls short keeps it all, so that the fault can be answered.
Result<Message> parse_message(std::string_view datagram);

/// Adds, moves and drops no header. A CR or LF inside a value is written as a blank.
std::string print_message(const Request& request);
std::string print_message(const Response& response);
std::string print_message(const Message& message);

} // namespace tarnvel::sip
