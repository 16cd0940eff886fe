#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvel::sip {

using StatusCode = uint16_t;

namespace status {
inline constexpr StatusCode trying = 100;
inline constexpr StatusCode ringing = 180;
inline constexpr StatusCode ok = 200;
inline constexpr StatusCode bad_request = 400;
inline constexpr StatusCode unauthorized = 401;
inline constexpr StatusCode proxy_authentication_required = 407;
inline constexpr StatusCode method_not_allowed = 405;
inline constexpr StatusCode not_acceptable = 406;
inline constexpr StatusCode request_timeout = 408;
inline constexpr StatusCode unsupported_media_type = 415;
inline constexpr StatusCode unsupported_uri_scheme = 416;
inline constexpr StatusCode bad_extension = 420;
inline constexpr StatusCode session_interval_too_small = 422;
inline constexpr StatusCode temporarily_unavailable = 480;
inline constexpr StatusCode call_does_not_exist = 481;
inline constexpr StatusCode loop_detected = 482;
inline constexpr StatusCode busy_here = 486;
inline constexpr StatusCode request_terminated = 487;
inline constexpr StatusCode not_acceptable_here = 488;
inline constexpr StatusCode request_pending = 491;
inline constexpr StatusCode server_internal_error = 500;
inline constexpr StatusCode not_implemented = 501;
inline constexpr StatusCode service_unavailable = 503;
inline constexpr StatusCode busy_everywhere = 600;
inline constexpr StatusCode decline = 603;
} // namespace status

constexpr bool is_provisional(StatusCode code) {
    return code < 200;
}
constexpr bool is_success(StatusCode code) {
    return code >= 200 && code < 300;
}

/// "Busy Here". Empty for a code that we do not know.
std::string_view reason_phrase(StatusCode code);

/// "486 BusyHere", for errors and logs. A code that we do not know is followed by the peer's `reason`, made printable.
std::string status_text(StatusCode code, std::string_view reason = {});

} // namespace tarnvel::sip
