/*
 * Maps status codes to their standard phrases and builds the short text that stands for a response
 * in errors and logs.
 */
#include "sip/message/status.h"

#include "sip/message/syntax.h"

#include <fmt/format.h>

namespace tarnvel::sip {
namespace {

// Lookup stops at the first match, so a code should stand here only once. Each phrase needs a
// letter or digit, because status_text() takes an empty name as the sign of an unknown code.
// Phrases may repeat: 406 and 606 share one.
constexpr std::pair<StatusCode, std::string_view> phrases[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call Is Being Forwarded"},
    {182, "Queued"},
    {183, "Session Progress"},
    {200, "OK"},
    {202, "Accepted"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {305, "Use Proxy"},
    {380, "Alternative Service"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Unsupported URI Scheme"},
    {420, "Bad Extension"},
    {421, "Extension Required"},
    {422, "Session Interval Too Small"},
    {423, "Interval Too Brief"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {482, "Loop Detected"},
    {483, "Too Many Hops"},
    {484, "Address Incomplete"},
    {485, "Ambiguous"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {489, "Bad Event"},
    {491, "Request Pending"},
    {493, "Undecipherable"},
    {500, "Server Internal Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Server Time-out"},
    {505, "Version Not Supported"},
    {513, "Message Too Large"},
    {600, "Busy Everywhere"},
    {603, "Decline"},
    {604, "Does Not Exist Anywhere"},
    {606, "Not Acceptable"},
};

} // namespace

// The view points to a string literal and stays valid for the whole run.
std::string_view reason_phrase(StatusCode code) {
    for (const auto& [known, phrase] : phrases) {
        if (known == code) {
            return phrase;
        }
    }
    return {};
}

// For a code in the table `reason` is ignored, so the same code gives the same text whatever the
// peer wrote.
std::string status_text(StatusCode code, std::string_view reason) {
    std::string name(reason_phrase(code));
    // Blanks and punctuation go: 481 becomes "481 CallTransactionDoesNotExist" and 504 becomes
    // "504 ServerTimeout".
    std::erase_if(name, [](char c) { return !is_alphanumeric(c); });
    if (name.empty()) {
        name = escape_controls(excerpt(reason));
    }
    // An unknown code without a reason is printed as the bare number, such as "299", with no blank
    // behind it.
    return name.empty() ? std::to_string(code) : fmt::format("{} {}", code, name);
}

} // namespace tarnvel::sip
