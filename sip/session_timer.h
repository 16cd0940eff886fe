#pragma once

#include "base/describe.h"
#include "base/error.h"
#include "base/throttled_warning.h"
#include "sip/message/headers.h"

/// The headers of session timers (RFC 4028), and what each side makes of them.
namespace tarnvel::sip {

inline constexpr uint32_t session_timer_floor_secs = 90;
/// What our INVITE asks for.
inline constexpr uint32_t default_session_expires_secs = 1800;

/// Of the transaction that carries the header.
BOOST_DEFINE_ENUM_CLASS(Refresher, Uac, Uas)

struct SessionExpires {
    uint32_t interval_secs;
    std::optional<Refresher> refresher;
};

struct SessionTimer {
    bool operator==(const SessionTimer&) const = default;

    /// Never below the floor.
    uint32_t interval_secs;
    bool we_are_refresher;
};
BOOST_DESCRIBE_STRUCT(SessionTimer, (), (interval_secs, we_are_refresher))

std::string format_session_expires(const SessionExpires& value);
Result<SessionExpires> parse_session_expires(std::string_view value);

/// Nothing without the header; an error for one that is malformed, which counts as absent once the caller has told
/// the log of the account that it came to (`or_logged`).
Result<std::optional<SessionExpires>> session_expires_from_headers(const Headers& headers);
/// The error's outermost message is the header's value, its cause the number parser's text.
Result<std::optional<uint32_t>> min_se_from_headers(const Headers& headers);
std::optional<SessionExpires> or_logged(Result<std::optional<SessionExpires>> read, ThrottledLog& log);
std::optional<uint32_t> or_logged(Result<std::optional<uint32_t>> read, ThrottledLog& log);
bool supports_timer(const Headers& headers);

/// Supported and Session-Expires.
Headers session_timer_headers(const SessionExpires& value);

/// From the 2xx to an INVITE of ours.
std::optional<SessionTimer> session_timer_from_answer(const Headers& answer, ThrottledLog& log);

/// Our side of a request's negotiation: the timer, and the headers that say so in the 200. Both may be empty.
struct SessionTimerAnswer {
    std::optional<SessionTimer> timer;
    Headers headers;
};

SessionTimerAnswer answer_session_timer(const Headers& invite, ThrottledLog& log);
/// For a re-INVITE or an UPDATE. It may change the interval of the call's timer and its refresher, as the request
/// asks (RFC 4028 section 9), but starts none.
SessionTimerAnswer answer_session_refresh(const Headers& request, std::optional<SessionTimer> current,
                                          ThrottledLog& log);

} // namespace tarnvel::sip
