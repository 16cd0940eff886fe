#include "sip/testing/far_end.h"

#include "base/testing/expect.h"
#include "sip/callee.h"

namespace tarnvel::sip::testing {

using tarnvel::testing::must;

namespace {

Uri bob() {
    return must(Uri::parse("sip:bob@127.0.0.1"));
}

} // namespace

std::string peer_sdp(std::string_view more, std::string_view address, uint16_t port) {
    return fmt::format("v=0\r\nc=IN IP4 {}\r\nm=audio {} RTP/AVP 0\r\n{}\r\n", address, port, more);
}

Task<> FarEnd::start() {
    endpoint_ = co_await Peer::start();
}

Task<> FarEnd::stop() {
    co_await Peer::stop();
    co_await operations_.join();
}

Task<IncomingCall> FarEnd::place(Request invite) {
    invite.headers.replace("Content-Length", fmt::to_string(invite.body.size()));
    send(invite);
    co_await expect_response(status::trying);
    co_return must(co_await endpoint_->next_incoming_call());
}

Task<std::shared_ptr<SipCall>> FarEnd::call_in(Headers extra_headers) {
    Request request = invite();
    request.headers.append(extra_headers);
    auto call = must(accept_invite(co_await place(request), operations_.executor()));
    co_await expect_answer(request);
    send_ack();
    co_return call;
}

Task<Response> FarEnd::expect_answer(Request invite) {
    const Response ok = co_await expect_response(status::ok);
    dialog_ = must(dialog_from_uac_response(invite, ok, bob()));
    co_return ok;
}

OneShot<Result<std::shared_ptr<SipCall>, DialError>> FarEnd::be_dialled(StopToken cancel) {
    return meanwhile(dial(endpoint_, bob(), operations_.executor(), std::move(cancel)));
}

Task<std::shared_ptr<SipCall>> FarEnd::call_out(Headers extra_headers, std::string sdp) {
    const auto dialled = be_dialled();
    const Request request = co_await serve_invite(status::ok, std::move(extra_headers), std::move(sdp));
    dialog_ = must(dialog_from_uas_request(request, "bob", bob()));
    co_return must(must(co_await dialled.take()));
}

void FarEnd::send_request(std::string method, const Headers& extra_headers, std::string body) {
    send(build_in_dialog_request(dialog_, std::move(method), ++dialog_.local_cseq, extra_headers, std::move(body)));
}

void FarEnd::send_ack(std::string body, std::optional<uint32_t> cseq) {
    send(build_in_dialog_request(dialog_, method::ack, cseq.value_or(dialog_.local_cseq), {}, std::move(body)));
}

Task<Response> FarEnd::reinvite(std::string offer, Headers extra_headers) {
    send_request(method::invite, extra_headers, std::move(offer));
    const Response ok = co_await expect_response(status::ok);
    send_ack();
    co_return ok;
}

Task<Request> FarEnd::serve(std::string method, StatusCode status) {
    const Request request = co_await expect_request(std::move(method));
    reply(request, status);
    co_return request;
}

Task<Request> FarEnd::serve_invite(StatusCode status, Headers extra_headers, std::string sdp) {
    const Request request = co_await expect_request(method::invite);
    reply(request, status, extra_headers, status == status::ok ? std::move(sdp) : "");
    co_await expect_request(method::ack);
    co_return request;
}

} // namespace tarnvel::sip::testing
