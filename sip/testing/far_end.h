#pragma once

#include "base/async/one_shot.h"
#include "sip/caller.h"
#include "sip/testing/peer.h"

namespace tarnvel::sip::testing {

/// The peer's description: PCMU at that address, with more lines if there are any.
std::string peer_sdp(std::string_view more = {}, std::string_view address = "127.0.0.1", uint16_t port = 4000);

/// A peer in a call with its endpoint.
class FarEnd : public Peer {
public:
    explicit FarEnd(const Executor& executor) : Peer(executor), operations_(executor) {}

    Task<> start();
    Task<> stop();

    /// Runs an operation of our side while the test plays the peer.
    template <class T>
    OneShot<T> meanwhile(Task<T> operation) {
        const OneShot<T> result;
        operations_.spawn("operation", deliver(std::move(operation), result));
        return result;
    }

    /// Sends the INVITE and takes it from the endpoint.
    Task<IncomingCall> place(Request invite);
    /// Calls, is accepted, and acknowledges that.
    Task<std::shared_ptr<SipCall>> call_in(Headers extra_headers = {});
    /// Reads the 200 to that INVITE, which forms the dialog.
    Task<Response> expect_answer(Request invite);

    /// Has the endpoint dial this peer.
    OneShot<Result<std::shared_ptr<SipCall>, DialError>> be_dialled(StopToken cancel = {});
    /// The same up to the ACK, with these headers in the 200.
    Task<std::shared_ptr<SipCall>> call_out(Headers extra_headers = {}, std::string sdp = peer_sdp());

    /// These send in the dialog of the last call.
    void send_request(std::string method, const Headers& extra_headers = {}, std::string body = {});
    /// For the INVITE with that CSeq, else for the last request.
    void send_ack(std::string body = {}, std::optional<uint32_t> cseq = {});
    /// A re-INVITE that is answered 200, and its ACK.
    Task<Response> reinvite(std::string offer, Headers extra_headers = {});

    /// Expects a request, and answers it.
    Task<Request> serve(std::string method, StatusCode status);
    /// The same for an INVITE, up to its ACK.
    Task<Request> serve_invite(StatusCode status, Headers extra_headers = {}, std::string sdp = peer_sdp());

private:
    template <class T>
    static Task<> deliver(Task<T> operation, OneShot<T> result) {
        result.send(co_await std::move(operation));
    }

    std::shared_ptr<SipEndpoint> endpoint_;
    Dialog dialog_;
    TaskGroup operations_;
};

} // namespace tarnvel::sip::testing
