/*
 * Reads a datagram into a request or response and prints either back to text. Parsing runs
 * strictly front to back: the start line, the headers and the body each take their part from the
 * same shrinking view, so their order cannot change. The first word of the start line decides
 * which kind of message it is. The result owns copies of its text and does not depend on the
 * datagram's buffer.
 */
#include "sip/message/message.h"

#include "sip/message/syntax.h"

#include <algorithm>

namespace tarnvel::sip {
namespace {

constexpr std::string_view version = "SIP/2.0";
constexpr StatusCode lowest_status = 100;
constexpr StatusCode highest_status = 699;

/// A bare LF ends a line too.
std::string_view take_line(std::string_view& text) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // The last line may lack its LF; the minimum then leaves `text` empty. Further calls return
    // empty lines, which is what ends the loop in take_headers().
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

std::string take_unfolded_line(std::string_view& text) {
    std::string line(take_line(text));
    // An empty line ends the headers and must not be continued, or a body that starts with a blank
    // would be drawn into them. "Subject: a" followed by "  b" becomes "Subject: a b".
    while (!line.empty() && (text.starts_with(' ') || text.starts_with('\t'))) {
        line += ' ';
        line += trim_blanks(take_line(text));
    }
    return line;
}

Headers take_headers(std::string_view& text) {
    Headers headers;
    for (std::string line; !(line = take_unfolded_line(text)).empty();) {
        if (const auto parts = split_once(line, ':'); parts && is_token(trim_blanks(parts->first))) {
            headers.add(std::string(trim_blanks(parts->first)), std::string(trim_blanks(parts->second)));
        }
    }
    return headers;
}

/// A request whose body falls short is kept whole, to be answered 400 (RFC 3261 section 18.3).
Result<std::string> read_body(const Message& message, const Headers& headers, std::string_view rest) {
    // A Content-Length that cannot be read counts as the whole rest. With 10 bytes left, a length
    // of 4 keeps 4; with 4 left, a length of 10 fails a response, while substr() cuts a request's
    // body to the 4 that exist.
    const size_t length = parse_number<size_t>(headers.get("Content-Length").value_or("")).value_or(rest.size());
    if (length > rest.size() && std::holds_alternative<Response>(message)) {
        return fail("the body is shorter than its Content-Length");
    }
    return std::string(rest.substr(0, length));
}

Result<Message> parse_start_line(std::string_view line) {
    const auto words = split_once(line, ' ');
    if (!words) {
        return fail("malformed start line");
    }
    const std::string_view rest = trim_blanks(words->second);
    // "SIP/2.0 486 Busy Here" gives "486" and "Busy Here"; "INVITE sip:bob@host SIP/2.0" gives the
    // URI and the version. With nothing after the second word `third` is empty, which is fine for
    // a reason but fails a request for want of a version.
    const auto [second, third] = split_once(rest, ' ').value_or(std::pair(rest, std::string_view()));
    if (equals_ignoring_case(words->first, version)) {
        const auto code = parse_number<StatusCode>(second);
        if (!code || *code < lowest_status || *code > highest_status) {
            return fail("malformed status code");
        }
        return Response{*code, std::string(trim_blanks(third))};
    }
    if (!is_token(words->first) || !equals_ignoring_case(trim_blanks(third), version)) {
        return fail("malformed request line");
    }
    TRY_ASSIGN(Uri uri, Uri::parse(second));
    return Request{std::string(words->first), std::move(uri)};
}

void append_line(std::string& text, std::string line) {
    // A line end within a name, value or reason would otherwise start a header of its own or end
    // the headers early.
    std::ranges::replace_if(line, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    text += line + "\r\n";
}

// Content-Length is not derived from `body`; a caller who wants it puts it in `headers`.
std::string print(std::string start_line, const Headers& headers, std::string_view body) {
    std::string text;
    append_line(text, std::move(start_line));
    for (const auto& [name, value] : headers) {
        append_line(text, fmt::format("{}: {}", name, value));
    }
    text += "\r\n";
    text += body;
    return text;
}

} // namespace

Result<Message> parse_message(std::string_view datagram) {
    // Line ends before the start line are ignored (RFC 3261 section 7.5).
    datagram.remove_prefix(std::min(datagram.find_first_not_of("\r\n"), datagram.size()));
    TRY_ASSIGN(Message message, parse_start_line(take_line(datagram)));
    Headers headers = take_headers(datagram);
    // The body is read while `headers` still holds Content-Length; the headers are moved into the
    // message only afterwards.
    TRY_ASSIGN(std::string body, read_body(message, headers, datagram));
    std::visit(
        [&](auto& parsed) {
            parsed.headers = std::move(headers);
            parsed.body = std::move(body);
        },
        message);
    return message;
}

std::string print_message(const Request& request) {
    return print(fmt::format("{} {} {}", request.method, request.uri, version), request.headers, request.body);
}

std::string print_message(const Response& response) {
    return print(fmt::format("{} {} {}", version, response.status, response.reason), response.headers, response.body);
}

std::string print_message(const Message& message) {
    // Each alternative needs its own overload above. One without it would convert back to Message
    // and call this function without end.
    return std::visit([](const auto& alternative) { return print_message(alternative); }, message);
}

} // namespace tarnvel::sip
