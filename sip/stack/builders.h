#pragma once

#include "sip/socket_address.h"
#include "sip/stack/dialog.h"

/// Every message that the stack sends. A builder that can give nothing does so when a header it copies is missing.
namespace tarnvel::sip {

inline constexpr char sdp_content_type[] = "application/sdp";

struct RegisterParams {
    Uri request_uri;
    Uri address_of_record;
    Uri contact;
    std::string from_tag;
    std::string call_id;
    uint32_t expires = 0;
};

struct InviteParams {
    Uri target;
    Uri local;
    Uri contact;
    std::string from_tag;
    std::string call_id;
    /// The SDP offer.
    std::string body;
    Headers extra_headers;
};

struct Body {
    std::string bytes;
    std::string content_type;
};

Request build_register(const RegisterParams& params, uint32_t cseq, const SocketAddress& local_address);
Request build_invite(const InviteParams& params, uint32_t cseq, const SocketAddress& local_address);
std::optional<Request> build_cancel(const Request& invite);
/// The request once more, as a transaction of its own: a new branch and the next CSeq (RFC 3261 section 8.1.3.5).
std::optional<Request> build_retry(Request request);

/// A body's Content-Type is one of the extra headers.
Request build_in_dialog_request(const Dialog& dialog, std::string method, uint32_t cseq,
                                const Headers& extra_headers = {}, std::string body = {});
/// For a 2xx to the INVITE that had this CSeq.
Request build_ack(const Dialog& dialog, uint32_t cseq);
/// For a final response of 300 or more (RFC 3261 section 17.1.1.3).
std::optional<Request> build_failure_ack(const Request& invite, const Response& response);

/// The tag is added only to a To that has none.
std::optional<Response> build_response(const Request& request, StatusCode status,
                                       const std::optional<std::string>& to_tag = {},
                                       const std::optional<Uri>& contact = {}, std::optional<Body> body = {});
/// The 400 for a request whose To is missing or does not parse, which `build_response` cannot answer.
Response build_bad_request(const Request& request);

/// 1 when the request has no CSeq that parses.
uint32_t request_cseq_number(const Request& request);

} // namespace tarnvel::sip
