/*
 * Turns bus events into the short summaries of the activity log. Each kind that the log keeps has
 * an entry_for overload, and the Logged concept asks the compiler whether one exists, so the
 * overloads themselves are the list of logged kinds. is_logged and log_entry both visit the event
 * and rest on that concept, so their answers agree. Nothing here keeps state or touches the
 * database.
 */
#include "daemon/db/log_entry.h"

namespace tarnvel::daemon {
namespace {

// "Failed" with the error "timeout" gives "Failed: timeout"; without an error the summary stays as
// it is.
std::string with_error(std::string_view summary, const std::optional<std::string>& error) {
    return error ? fmt::format("{}: {}", summary, *error) : std::string(summary);
}

// There is no default, and falling out of the switch is undefined behaviour, so a new reason needs
// its own case here.
std::string_view phrase(CallEndReason reason) {
    using enum CallEndReason;
    switch (reason) {
    case HangupLocal:
        return "you hung up";
    case HangupRemote:
        return "caller hung up";
    case RejectedLocal:
        return "rejected";
    case RejectedRemote:
        return "remote declined";
    case Missed:
        return "missed";
    case CancelledLocal:
        return "cancelled";
    case TransferredLocal:
        return "transferred";
    case ConnectionLost:
        return "connection lost";
    case Failed:
        return "failed";
    }
    std::unreachable();
}

std::string_view label(AsrPreset preset) {
    using enum AsrPreset;
    switch (preset) {
    case BilingualZhEn:
        return "Bilingual (English + Chinese)";
    case En:
        return "English";
    case Zh:
        return "Chinese (Mandarin)";
    case ParaformerZhEn:
        return "Bilingual Paraformer";
    }
    std::unreachable();
}

LogEntry entry_for(const event::IncomingCall& call) {
    return {call.account_id, call.id, "Incoming call from " + call.from};
}

LogEntry entry_for(const event::OutgoingCall& call) {
    return {call.account_id, call.id, "Calling " + call.to};
}

// Only the end of a call is told in words. A Failed reason with the error "timeout" gives "Call
// ended (failed): timeout" at level Error, while Missed gives "Call ended (missed)" at Info. The
// entry carries the call id and leaves account_id empty.
LogEntry entry_for(const event::CallStateChanged& change) {
    if (change.state != CallState::Ended) {
        return {.call_id = change.id, .summary = fmt::format("call state → {}", change.state)};
    }
    if (!change.reason) {
        return {.call_id = change.id, .summary = "Call ended"};
    }
    const bool broke = change.reason == CallEndReason::ConnectionLost || change.reason == CallEndReason::Failed;
    return {.call_id = change.id,
            .summary = with_error(fmt::format("Call ended ({})", phrase(*change.reason)), change.error),
            .level = broke ? EventLevel::Error : EventLevel::Info};
}

LogEntry entry_for(const event::CallAnswered& call) {
    return {call.account_id, call.id, "Call answered"};
}

LogEntry entry_for(const event::CallRejected& call) {
    return {call.account_id, call.id, fmt::format("Call rejected ({})", call.status)};
}

LogEntry entry_for(const event::CallFlowAnswered& call) {
    return {call.account_id, call.id, fmt::format("Answered by “{}”", call.flow_name)};
}

LogEntry entry_for(const event::CallFlowStep& call) {
    using namespace flow_step;
    // Every alternative of the step needs a lambda here, or std::visit does not compile. All have
    // to return the same type, which is why the fixed phrases are wrapped in std::string.
    const Overloaded summary{
        [&](const Spoke&) { return fmt::format("Played “{}”", call.node); },
        [](const Hours& hours) { return fmt::format("Checked business hours — {}", hours.open ? "open" : "closed"); },
        [](const MenuChoice& choice) { return "Caller pressed " + choice.digit; },
        [](const MenuNoInput&) { return std::string("Menu heard nothing"); },
        [](const MenuInvalid&) { return std::string("Menu heard no valid choice"); },
        [](const Ring& ring) { return fmt::format("Rang you — {}", ring.answered ? "answered" : "no answer"); },
        [](const MessageRecorded& message) { return fmt::format("Caller left a message ({}s)", message.secs); },
        [](const Transferred& transfer) { return "Transferred to " + transfer.target; },
        [](const HungUp&) { return std::string("The flow ended the call"); },
    };
    return {call.account_id, call.id, std::visit(summary, call.step)};
}

LogEntry entry_for(const event::AccountStateChanged& change) {
    switch (change.state) {
    case AccountState::Connecting:
        return {.account_id = change.account_id, .summary = "Connecting…"};
    case AccountState::Registered:
        return {.account_id = change.account_id, .summary = "Registered"};
    case AccountState::Stopped:
        return {.account_id = change.account_id, .summary = "Stopped"};
    case AccountState::Failed:
        return {
            .account_id = change.account_id, .summary = with_error("Failed", change.error), .level = EventLevel::Error};
    }
    std::unreachable();
}

// A download belongs to no account or call, so both ids stay empty.
LogEntry entry_for(const event::AsrModelDownloadFinished& download) {
    if (download.ok) {
        return {.summary = fmt::format("Downloaded ASR model ({})", label(download.preset))};
    }
    return {.summary =
                with_error(fmt::format("ASR model download failed ({})", label(download.preset)), download.error),
            .level = EventLevel::Error};
}

LogEntry entry_for(const event::DtmfSent& key) {
    // A transport other than Info is shown as RFC 4733, so digit 5 then reads "Pressed 5 (via RFC
    // 4733)".
    return {.call_id = key.call_id,
            .summary = fmt::format("Pressed {} (via {})", key.digit,
                                   key.transport == DtmfMethod::Info ? "SIP INFO" : "RFC 4733")};
}

// An overload has to stand above this concept. Ordinary lookup sees only what is declared before
// it, and lookup by argument searches the namespace of the event types, not this one. An overload
// further down would leave its kind unlogged without an error.
template <class Kind>
concept Logged = requires(const Kind& event) { entry_for(event); };

} // namespace

bool is_logged(const BusEvent& event) {
    // Only the type decides; the values in the event are not looked at.
    return std::visit([]<class Kind>(const Kind&) { return Logged<Kind>; }, event);
}

std::optional<LogEntry> log_entry(const BusEvent& event) {
    return std::visit(
        []<class Kind>(const Kind& kind) -> std::optional<LogEntry> {
            // This has to be if constexpr, since for a kind without an overload the call below
            // would not compile.
            if constexpr (Logged<Kind>) {
                return entry_for(kind);
            } else {
                return std::nullopt;
            }
        },
        event);
}

} // namespace tarnvel::daemon
