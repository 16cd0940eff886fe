#include "sip/stack/builders.h"

#include "sip/stack/identifiers.h"

#include <algorithm>

namespace tarnvel::sip {
namespace {

constexpr char max_forwards[] = "70";

std::string bracketed(const Uri& uri) {
    return NameAddr{uri}.to_string();
}

/// A party without a tag is the far end of a faulty 2xx, which is only acknowledged and ended.
std::string tagged(const Party& party) {
    const Parameters tag = party.tag.empty() ? Parameters() : Parameters{{"tag", party.tag}};
    return NameAddr{party.uri, tag, party.display_name}.to_string();
}

Request start_request(std::string method, Uri uri, std::string_view sent_by, std::string from, std::string to) {
    return {std::move(method),
            std::move(uri),
            {{"Via", fmt::format("SIP/2.0/UDP {};rport;branch={}", sent_by, new_branch())},
             {"Max-Forwards", max_forwards},
             {"From", std::move(from)},
             {"To", std::move(to)}}};
}

void add_sequence(Request& request, std::string call_id, uint32_t cseq) {
    request.headers.add("Call-ID", std::move(call_id));
    request.headers.add("CSeq", CSeq{cseq, request.method}.to_string());
}

template <class M>
M with_body(M message, std::string body = {}) {
    message.headers.add("Content-Length", std::to_string(body.size()));
    message.body = std::move(body);
    return message;
}

/// False when there is none.
bool copy_first(const Headers& from, std::string name, Headers& to) {
    const auto value = from.get(name);
    if (value) {
        to.add(std::move(name), std::string(*value));
    }
    return value.has_value();
}

void copy_all(const Headers& from, std::initializer_list<std::string_view> names, Headers& to) {
    for (const Header& header : from) {
        if (std::ranges::any_of(names, [&](std::string_view name) { return header.is(name); })) {
            to.add(header);
        }
    }
}

Response start_response(const Request& request, StatusCode status) {
    Response response{status, std::string(reason_phrase(status))};
    copy_all(request.headers, {"Via", "From", "Call-ID", "CSeq", "Record-Route"}, response.headers);
    return response;
}

} // namespace

Request build_register(const RegisterParams& params, uint32_t cseq, const SocketAddress& local_address) {
    Request request =
        start_request(method::register_, params.request_uri, to_string(local_address),
                      tagged({params.address_of_record, params.from_tag}), bracketed(params.address_of_record));
    request.headers.add("Contact", bracketed(params.contact));
    add_sequence(request, params.call_id, cseq);
    request.headers.add("Expires", std::to_string(params.expires));
    return with_body(std::move(request));
}

Request build_invite(const InviteParams& params, uint32_t cseq, const SocketAddress& local_address) {
    Request request = start_request(method::invite, params.target, to_string(local_address),
                                    tagged({params.local, params.from_tag}), bracketed(params.target));
    request.headers.add("Contact", bracketed(params.contact));
    add_sequence(request, params.call_id, cseq);
    request.headers.append(params.extra_headers);
    if (!params.body.empty()) {
        request.headers.add("Content-Type", sdp_content_type);
    }
    return with_body(std::move(request), params.body);
}

std::optional<Request> build_cancel(const Request& invite) {
    Request cancel{method::cancel, invite.uri};
    const auto copy = [&](const char* name) { return copy_first(invite.headers, name, cancel.headers); };
    if (!copy("Via")) {
        return std::nullopt;
    }
    cancel.headers.add("Max-Forwards", max_forwards);
    if (!copy("From") || !copy("To") || !copy("Call-ID")) {
        return std::nullopt;
    }
    cancel.headers.add("CSeq", CSeq{request_cseq_number(invite), method::cancel}.to_string());
    copy_all(invite.headers, {"Route"}, cancel.headers);
    return with_body(std::move(cancel));
}

std::optional<Request> build_retry(Request request) {
    auto via = request.headers.read<Via>("Via");
    auto cseq = request.headers.read<CSeq>("CSeq");
    if (!via || !cseq) {
        return std::nullopt;
    }
    replace_parameter(via->parameters, {"branch", new_branch()});
    ++cseq->number;
    request.headers.replace("Via", via->to_string());
    request.headers.replace("CSeq", cseq->to_string());
    return request;
}

Request build_in_dialog_request(const Dialog& dialog, std::string method, uint32_t cseq, const Headers& extra_headers,
                                std::string body) {
    Request request =
        start_request(std::move(method), dialog.remote_target, dialog.local_contact.host_port().to_string(),
                      tagged(dialog.local), tagged(dialog.remote));
    add_sequence(request, dialog.call_id, cseq);
    if (!dialog.route_set.empty()) {
        std::vector<std::string> routes;
        std::ranges::transform(dialog.route_set, std::back_inserter(routes), &RouteEntry::to_string);
        request.headers.add("Route", fmt::to_string(fmt::join(routes, ", ")));
    }
    request.headers.add("Contact", bracketed(dialog.local_contact));
    request.headers.append(extra_headers);
    return with_body(std::move(request), std::move(body));
}

Request build_ack(const Dialog& dialog, uint32_t cseq) {
    return build_in_dialog_request(dialog, method::ack, cseq);
}

std::optional<Request> build_failure_ack(const Request& invite, const Response& response) {
    Request ack{method::ack, invite.uri};
    const auto cseq = invite.headers.read<CSeq>("CSeq");
    if (!cseq || !copy_first(invite.headers, "Via", ack.headers) || !copy_first(invite.headers, "From", ack.headers) ||
        !copy_first(response.headers, "To", ack.headers) || !copy_first(invite.headers, "Call-ID", ack.headers)) {
        return std::nullopt;
    }
    ack.headers.add("CSeq", CSeq{cseq->number, method::ack}.to_string());
    copy_all(invite.headers, {"Route"}, ack.headers);
    ack.headers.add("Max-Forwards", max_forwards);
    return with_body(std::move(ack));
}

std::optional<Response> build_response(const Request& request, StatusCode status,
                                       const std::optional<std::string>& to_tag, const std::optional<Uri>& contact,
                                       std::optional<Body> body) {
    auto to = request.headers.read<NameAddr>("To");
    if (!to) {
        return std::nullopt;
    }
    if (to_tag && !to->tag()) {
        replace_parameter(to->parameters, {"tag", to_tag});
    }
    Response response = start_response(request, status);
    response.headers.add("To", to->to_string());
    if (contact) {
        response.headers.add("Contact", bracketed(*contact));
    }
    if (body) {
        response.headers.add("Content-Type", std::move(body->content_type));
    }
    return with_body(std::move(response), body ? std::move(body->bytes) : "");
}

Response build_bad_request(const Request& request) {
    Response response = start_response(request, status::bad_request);
    copy_first(request.headers, "To", response.headers);
    return with_body(std::move(response));
}

uint32_t request_cseq_number(const Request& request) {
    const auto cseq = request.headers.read<CSeq>("CSeq");
    return cseq ? cseq->number : 1;
}

} // namespace tarnvel::sip
