#include "sip/request_check.h"

#include "sip/message/header_values.h"
#include "sip/message/syntax.h"
#include "sip/stack/builders.h"

#include <algorithm>

namespace tarnvel::sip {
namespace {

/// RFC 3261 section 8.1.1.5: a sequence number is below 2^31, so that a dialog's can grow. One beyond that, kept as
/// the far end's last, would leave no number for its later requests, its BYE included.
constexpr uint32_t cseq_bound = uint32_t{1} << 31;

/// Each names what a request has exactly once (RFC 3261 section 7.3.1).
constexpr std::string_view single_headers[] = {"Call-ID", "CSeq", "From", "To", "Max-Forwards", "Content-Length"};

/// Known, and never carried out: a 200 would tell the sender that its message has arrived or its subscription stands.
constexpr std::string_view refused_methods[] = {"MESSAGE", "PUBLISH", "REGISTER", "SUBSCRIBE"};

constexpr std::string_view uri_schemes[] = {"sip", "sips", "tel"};

bool is_allowed(std::string_view method) {
    return std::ranges::count(split_list(allowed_methods), method) > 0;
}

/// A REFER is heard, and its call answers it 501; a PRACK is answered 481, as we send no reliable provisional.
bool is_known(std::string_view method) {
    return is_allowed(method) || std::ranges::count(refused_methods, method) > 0 || method == method::refer ||
           method == method::prack;
}

std::string_view media_type_of(std::string_view value) {
    return trim_blanks(value.substr(0, value.find(';')));
}

bool accepts_sdp(const Headers& headers) {
    if (headers.get_all("Accept").empty()) {
        return true;
    }
    // An Accept that is empty accepts nothing (RFC 3261 section 20.1).
    return std::ranges::any_of(headers.get_list("Accept"), [](std::string_view range) {
        const std::string_view type = media_type_of(range);
        return equals_ignoring_case(type, sdp_content_type) || equals_ignoring_case(type, "application/*") ||
               type == "*/*";
    });
}

/// What makes the request malformed, if anything.
std::optional<std::string> fault_of(const Request& request) {
    const Headers& headers = request.headers;
    for (const std::string_view name : single_headers) {
        if (headers.get_all(name).size() > 1) {
            return fmt::format("more than one {}", name);
        }
    }
    // Only a request is kept whose body falls short of its Content-Length, so that it can be told so (section 18.3).
    if (const auto length = headers.get("Content-Length")) {
        const auto bytes = parse_number<size_t>(*length);
        if (!bytes) {
            return "malformed Content-Length";
        }
        if (*bytes > request.body.size()) {
            return "body shorter than its Content-Length";
        }
    }
    if (const auto cseq = headers.read<CSeq>("CSeq"); cseq && cseq->method != request.method) {
        return "CSeq method differs from the request line's";
    } else if (cseq && cseq->number >= cseq_bound) {
        return "CSeq number of 2^31 or more";
    }
    if (!headers.read<NameAddr>("To")) {
        return "missing or malformed To";
    }
    return std::nullopt;
}

} // namespace

std::optional<Response> refusal_of(const Request& request, const std::string& to_tag) {
    if (const auto fault = fault_of(request)) {
        Response response = build_response(request, status::bad_request, to_tag).value_or(build_bad_request(request));
        response.reason = "Bad Request: " + *fault;
        return response;
    }
    const auto respond = [&](StatusCode status, Headers extra_headers = {}) {
        Response response = *build_response(request, status, to_tag);
        response.headers.append(extra_headers);
        return response;
    };
    if (!is_known(request.method)) {
        return respond(status::not_implemented, {{"Allow", allowed_methods}});
    }
    if (std::ranges::count(refused_methods, request.method) > 0) {
        return respond(status::method_not_allowed, {{"Allow", allowed_methods}});
    }
    if (std::ranges::count(uri_schemes, request.uri.scheme()) == 0) {
        return respond(status::unsupported_uri_scheme);
    }
    std::vector<std::string_view> unsupported;
    if (request.method != method::cancel) {
        for (const std::string_view extension : request.headers.get_list("Require")) {
            if (std::ranges::count(split_list(supported_extensions), extension) == 0 &&
                std::ranges::count(unsupported, extension) == 0) {
                unsupported.push_back(extension);
            }
        }
    }
    if (!unsupported.empty()) {
        return respond(status::bad_extension, {{"Unsupported", fmt::to_string(fmt::join(unsupported, ", "))}});
    }
    if (request.method != method::invite) {
        return std::nullopt;
    }
    const auto content_type = request.headers.get("Content-Type");
    if (!request.body.empty() && content_type &&
        !equals_ignoring_case(media_type_of(*content_type), sdp_content_type)) {
        return respond(status::unsupported_media_type, {{"Accept", sdp_content_type}});
    }
    if (!accepts_sdp(request.headers)) {
        return respond(status::not_acceptable);
    }
    return std::nullopt;
}

} // namespace tarnvel::sip
