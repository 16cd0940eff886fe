#include "sip/session_timer.h"

#include "base/log.h"
#include "sip/message/syntax.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::session_timer"};

constexpr char option_tag[] = "timer";

/// What stands before a value's parameters.
std::string_view seconds_of(std::string_view value) {
    return trim_blanks(value.substr(0, value.find(';')));
}

Result<uint32_t> parse_seconds(std::string_view text) {
    if (const auto seconds = parse_number<uint32_t>(text)) {
        return *seconds;
    }
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    const std::string_view digits = text.substr(text.starts_with('+') ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail("invalid digit found in string");
    }
    return fail("number too large to fit in target type");
}

uint32_t floored(uint32_t seconds) {
    return std::max(seconds, session_timer_floor_secs);
}

} // namespace

std::string format_session_expires(const SessionExpires& value) {
    return value.refresher ? fmt::format("{};refresher={}", value.interval_secs, *value.refresher)
                           : fmt::to_string(value.interval_secs);
}

Result<SessionExpires> parse_session_expires(std::string_view value) {
    const auto seconds = parse_seconds(seconds_of(value));
    if (!seconds) {
        return fail("invalid Session-Expires interval {}: {}", seconds_of(value), seconds.error());
    }
    SessionExpires parsed{*seconds};
    for (const std::string_view piece : split(value, ';')) {
        const auto parameter = split_once(piece, '=');
        if (parameter && equals_ignoring_case(trim_blanks(parameter->first), "refresher")) {
            parsed.refresher = from_text<Refresher>(to_lower(trim_blanks(parameter->second)));
            if (!parsed.refresher) {
                return fail("invalid refresher value {} (want uac|uas)", trim_blanks(parameter->second));
            }
        }
    }
    return parsed;
}

Result<std::optional<SessionExpires>> session_expires_from_headers(const Headers& headers) {
    const auto value = headers.get("Session-Expires");
    if (!value) {
        return std::nullopt;
    }
    TRY_ASSIGN(const SessionExpires parsed, parse_session_expires(*value));
    return parsed;
}

Result<std::optional<uint32_t>> min_se_from_headers(const Headers& headers) {
    const auto value = headers.get("Min-SE");
    if (!value) {
        return std::nullopt;
    }
    const auto seconds = parse_seconds(seconds_of(*value));
    if (!seconds) {
        return fail(seconds.error().context(std::string(*value)));
    }
    return *seconds;
}

std::optional<SessionExpires> or_logged(Result<std::optional<SessionExpires>> read, ThrottledLog& log) {
    if (!read) {
        log.warn(logger, "ignoring malformed Session-Expires header: {}", {}, excerpt(read.error().message()));
        return std::nullopt;
    }
    return *read;
}

std::optional<uint32_t> or_logged(Result<std::optional<uint32_t>> read, ThrottledLog& log) {
    if (!read) {
        log.warn(logger, "ignoring malformed Min-SE header {}: {}", {}, excerpt(read.error().message()),
                 read.error().messages().back());
        return std::nullopt;
    }
    return *read;
}

bool supports_timer(const Headers& headers) {
    return std::ranges::any_of(headers.get_list("Supported"),
                               [](std::string_view tag) { return equals_ignoring_case(tag, option_tag); });
}

Headers session_timer_headers(const SessionExpires& value) {
    return {{"Supported", option_tag}, {"Session-Expires", format_session_expires(value)}};
}

std::optional<SessionTimer> session_timer_from_answer(const Headers& answer, ThrottledLog& log) {
    const auto granted = or_logged(session_expires_from_headers(answer), log);
    if (!granted) {
        return std::nullopt;
    }
    return SessionTimer{floored(granted->interval_secs), granted->refresher != Refresher::Uas};
}

SessionTimerAnswer answer_session_timer(const Headers& invite, ThrottledLog& log) {
    const auto asked = or_logged(session_expires_from_headers(invite), log);
    if (!asked) {
        return {};
    }
    const bool caller_can_refresh = supports_timer(invite);
    const SessionTimer timer{
        floored(std::max(asked->interval_secs, or_logged(min_se_from_headers(invite), log).value_or(0))),
        !caller_can_refresh || asked->refresher == Refresher::Uas};
    Headers headers =
        session_timer_headers({timer.interval_secs, timer.we_are_refresher ? Refresher::Uas : Refresher::Uac});
    if (caller_can_refresh) {
        headers.add("Require", option_tag);
    }
    return {timer, std::move(headers)};
}

SessionTimerAnswer answer_session_refresh(const Headers& request, std::optional<SessionTimer> current,
                                          ThrottledLog& log) {
    const auto asked = or_logged(session_expires_from_headers(request), log);
    if (!asked && !current) {
        return {};
    }
    const uint32_t interval_secs = asked ? floored(asked->interval_secs) : current->interval_secs;
    // A call without a timer of its own has nobody to refresh it here, so the peer is asked to. Otherwise the
    // refresher is the one that RFC 4028 section 9's table gives for the request: the peer where it asks to refresh,
    // we where it asks us to or cannot refresh (a peer that no longer lists "timer" would leave the session to
    // lapse), and where it leaves the choice to us, whoever refreshes now. So only one side refreshes.
    const bool peer_refreshes = supports_timer(request) && asked && asked->refresher == Refresher::Uac;
    const bool we_refresh =
        current && !peer_refreshes &&
        (current->we_are_refresher || !supports_timer(request) || (asked && asked->refresher == Refresher::Uas));
    if (current) {
        *current = {interval_secs, we_refresh};
    }
    return {current, session_timer_headers({interval_secs, we_refresh ? Refresher::Uas : Refresher::Uac})};
}

} // namespace tarnvel::sip
