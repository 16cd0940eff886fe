#include "sip/live_dialog.h"

#include "base/crypto.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "sip/endpoint.h"
#include "sip/request_check.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::endpoint"};

constexpr size_t request_capacity = 16;

/// A BYE that overtakes a lost 2xx leaves the peer in a call that we have left, so our requests wait for the ACK
/// (RFC 3261 section 15). But not for all of its 32 s: a user is waiting too.
constexpr Duration max_wait_for_ack = t2;

/// Such a request, and a 2xx to it, say where their sender now is (RFC 3261 section 12.2 and RFC 3311 section 5).
bool refreshes_target(const Request& request, StatusCode status) {
    return (request.method == method::invite || request.method == method::update) && is_success(status);
}

/// A 2xx may cross our CANCEL or our BYE, and a peer that gets no ACK for it hangs up. One that has answered
/// nothing for so long after our BYE never will.
Task<> acknowledge_late_answer(ClientTransaction transaction, Request ack) {
    if (const auto late = co_await transaction.final_response({}, now() + transaction_timeout);
        late && late->is_success()) {
        transaction.acknowledge(ack);
    }
}

/// A request that carries the session: its failure by time leaves the session in doubt (RFC 3261 section 14.1).
bool carries_session(const Request& request) {
    return request.method == method::invite || request.method == method::update;
}

/// What the final response to a request of ours, or its lack, says of the dialog. A 481 says that the far end no
/// longer knows it, after a restart perhaps, and no answer at all that nobody is left on the path (RFC 3261 section
/// 12.2.1.2): nobody is there to hear a BYE. A 408 is an answer: someone on the path is there, and its own timer
/// fired. That says nothing of the dialog, and fails a key or a transfer alone; but a re-INVITE or an UPDATE that it
/// answered leaves the session in doubt, and a BYE that the path can carry ends it. A session refresh that finds
/// nobody says goodbye too (RFC 4028 section 10), in case the far end can still hear it.
std::optional<DialogEnd> end_by_outcome(const Request& request, const DialogResponse& response, bool heard_from) {
    if (!response) {
        if (response.error() != NoResponse::TimedOut || heard_from) {
            return std::nullopt;
        }
        const bool refresh = carries_session(request) && request.headers.get("Session-Expires").has_value();
        return refresh ? DialogEnd::TimedOut : DialogEnd::Lost;
    }
    if (response->status == status::call_does_not_exist) {
        return DialogEnd::Lost;
    }
    if (response->status == status::request_timeout && carries_session(request)) {
        return DialogEnd::TimedOut;
    }
    return std::nullopt;
}

Task<> say_bye(std::shared_ptr<LiveDialog> dialog) {
    std::ignore = co_await dialog->bye();
}

} // namespace

Refusal answer_later() {
    return {status::server_internal_error, {{"Retry-After", std::to_string(random_integer<uint32_t>() % 11)}}};
}

InDialogRequest::InDialogRequest(std::weak_ptr<LiveDialog> dialog, UserAgent ua, InboundRequest inbound)
    : dialog_(std::move(dialog)), ua_(std::move(ua)), inbound_(std::move(inbound)) {}

InDialogRequest::InDialogRequest(InDialogRequest&& other) noexcept
    : dialog_(std::move(other.dialog_)),
      ua_(std::exchange(other.ua_, std::nullopt)),
      inbound_(std::move(other.inbound_)) {}

InDialogRequest::~InDialogRequest() {
    if (!ua_) {
        return;
    }
    const auto dialog = dialog_.lock();
    const auto response =
        dialog ? dialog->build_answer(inbound_.request, status::server_internal_error, {}, std::nullopt) : std::nullopt;
    if (response) {
        dialog->respond(inbound_, *response);
    } else {
        ua_->respond(inbound_, dialog ? status::server_internal_error : status::call_does_not_exist);
    }
}

bool InDialogRequest::answer(StatusCode status, const Headers& extra_headers, std::optional<Body> body) {
    const auto dialog = dialog_.lock();
    if (!dialog || !ua_) {
        return false;
    }
    auto response = dialog->build_answer(inbound_.request, status, extra_headers, std::move(body));
    if (!response) {
        return false;
    }
    if (!response->is_provisional()) {
        ua_.reset();
    }
    return dialog->respond(inbound_, *response);
}

DialogSubscription::DialogSubscription(std::shared_ptr<LiveDialog> dialog) : dialog_(std::move(dialog)) {}

DialogSubscription::~DialogSubscription() {
    if (dialog_) {
        dialog_->stop_listening();
    }
}

Task<std::optional<InDialogRequest>> DialogSubscription::next(StopToken stop) const {
    const StopSource over{stop, dialog_->endpoint_->stopped()};
    auto inbound = co_await dialog_->requests_.pop(over.token());
    if (!inbound) {
        co_return std::nullopt;
    }
    co_return InDialogRequest(dialog_, dialog_->endpoint_->ua(), std::move(*inbound));
}

std::optional<InDialogRequest> DialogSubscription::try_next() const {
    auto inbound = dialog_->requests_.try_pop();
    if (!inbound) {
        return std::nullopt;
    }
    return InDialogRequest(dialog_, dialog_->endpoint_->ua(), std::move(*inbound));
}

LiveDialog::LiveDialog(std::shared_ptr<SipEndpoint> endpoint, Dialog dialog, SocketAddress destination)
    : endpoint_(std::move(endpoint)),
      dialog_(std::move(dialog)),
      destination_(std::move(destination)),
      requests_(request_capacity) {}

LiveDialog::~LiveDialog() {
    close();
}

void LiveDialog::close() {
    auto& known = endpoint_->live_dialogs_;
    if (const auto entry = known.find(id()); entry != known.end() && entry->second == this) {
        known.erase(entry);
    }
    on_update_ = nullptr;
    on_ack_ = nullptr;
    stop_listening();
    end(DialogEnd::Closed);
}

void LiveDialog::end(DialogEnd reason) {
    if (!end_reason_) {
        end_reason_ = reason;
        ended_.request();
    }
}

void LiveDialog::stop_listening() {
    requests_.close();
    while (const auto inbound = requests_.try_pop()) {
        endpoint_->refuse_unheard(*inbound);
    }
}

void LiveDialog::refresh_target(const Headers& headers) {
    if (auto contact = headers.read<NameAddr>("Contact")) {
        dialog_.remote_target = std::move(contact->uri);
    }
}

std::optional<Response> LiveDialog::build_answer(const Request& request, StatusCode status,
                                                 const Headers& extra_headers, std::optional<Body> body) const {
    const auto contact = refreshes_target(request, status) ? std::optional(dialog_.local_contact) : std::nullopt;
    auto response = build_response(request, status, dialog_.local.tag, contact, std::move(body));
    if (!response) {
        return response;
    }
    response->headers.append(extra_headers);
    if (request.method == method::invite && is_success(status)) {
        response->headers.add("Allow", allowed_methods);
        if (!response->headers.get("Supported")) {
            response->headers.add("Supported", supported_extensions);
        }
    }
    return response;
}

bool LiveDialog::record_remote_cseq(const Request& request) {
    const uint32_t cseq = request_cseq_number(request);
    if (dialog_.remote_cseq && cseq < *dialog_.remote_cseq) {
        return false;
    }
    dialog_.remote_cseq = cseq;
    return true;
}

std::optional<Refusal> LiveDialog::refusal_of_offer(const Request& request) const {
    const bool invite = request.method == method::invite;
    if (!invite && (request.method != method::update || trim_blanks(request.body).empty())) {
        return std::nullopt;
    }
    if (peer_invite_ && *peer_invite_ != request_cseq_number(request)) {
        return answer_later();
    }
    // A re-INVITE without an offer asks for one of ours, which we cannot make either.
    if (inviting_ || offer_in_our_answer_) {
        return Refusal{status::request_pending};
    }
    return std::nullopt;
}

bool LiveDialog::refuse(const InboundRequest& inbound, const Refusal& refusal) {
    const auto response = build_answer(inbound.request, refusal.status, refusal.headers, std::nullopt);
    return response && respond(inbound, *response);
}

bool LiveDialog::respond(const InboundRequest& inbound, const Response& response) {
    if (!endpoint_->ua().respond(inbound.key, response)) {
        return false;
    }
    if (refreshes_target(inbound.request, response.status)) {
        refresh_target(inbound.request.headers);
    }
    if (inbound.request.method == method::invite && !response.is_provisional() &&
        peer_invite_ == request_cseq_number(inbound.request)) {
        peer_invite_.reset();
    }
    if (inbound.request.method == method::invite && response.is_success()) {
        // Without an offer, ours is in the 2xx, and only the ACK answers it (RFC 3261 section 14.2).
        offer_in_our_answer_ = trim_blanks(inbound.request.body).empty();
        const auto acknowledgement = endpoint_->engine_->acknowledgement(inbound.key);
        answer_settled_ = acknowledgement.ready();
        endpoint_->tasks_.spawn("sip ack watch", await_ack(weak_from_this(), acknowledgement));
    }
    return true;
}

// RFC 3261 sections 13.3.1.4 and 14.2.
Task<> LiveDialog::await_ack(std::weak_ptr<LiveDialog> weak, OneShot<std::string> acknowledgement) {
    const auto ack_body = co_await acknowledgement.take();
    const auto dialog = weak.lock();
    if (ack_body && dialog) {
        dialog->offer_in_our_answer_ = false;
    }
    if (ack_body && dialog && dialog->on_ack_) {
        dialog->on_ack_(*ack_body);
    }
    if (ack_body || !dialog || dialog->end_reason_ || dialog->hanging_up_.requested() ||
        dialog->endpoint_->stopped().requested()) {
        co_return;
    }
    dialog->endpoint_->throttled_log().warn(logger, "our 2xx was never acknowledged; hanging up",
                                            {{"dialog_id", excerpt(diagnostic(dialog->id()))}});
    dialog->end(DialogEnd::NoAck);
    co_await dialog->bye();
}

Task<DialogResponse> LiveDialog::send(const AsyncMutex::Guard&, std::string method, Headers extra_headers,
                                      std::string body) {
    return transmit(std::move(method), std::move(extra_headers), std::move(body), over_.token());
}

Task<DialogResponse> LiveDialog::transmit(std::string method, Headers extra_headers, std::string body, StopToken stop) {
    if (answer_settled_ && !answer_settled_->is_set()) {
        co_await wait_any(answer_settled_, max_wait_for_ack, stop);
    }
    // Once the dialog has ended, or our BYE has left, it is over for every request that was waiting its turn.
    if (stop.requested()) {
        co_return std::unexpected(NoResponse::CallEnded);
    }
    const bool invite = method == method::invite;
    inviting_ = inviting_ || invite;
    const ScopeExit answered([this, invite] { inviting_ = inviting_ && !invite; });
    const Request request =
        build_in_dialog_request(dialog_, std::move(method), ++dialog_.local_cseq, extra_headers, std::move(body));
    const auto response = co_await exchange(request, stop);
    // Anyone can call us and challenge our BYE, and would get a digest to guess the password from or to relay.
    if (!response || stop.requested() || destination_.address() != endpoint_->server().address()) {
        co_return response;
    }
    auto authorized = add_digest_auth(request, *response, endpoint_->config().credentials());
    if (!authorized) {
        co_return response;
    }
    dialog_.local_cseq = request_cseq_number(*authorized);
    co_return co_await exchange(std::move(*authorized), stop);
}

Task<DialogResponse> LiveDialog::exchange(Request request, StopToken stop) {
    auto transaction = endpoint_->ua().request(request, destination_);
    if (!transaction) {
        co_return std::unexpected(NoResponse::CallEnded);
    }
    // After a provisional response an INVITE has no limit of its own, and would keep the turn from a BYE for ever.
    const auto final = co_await transaction->final_response(stop, now() + transaction_timeout);
    const bool ended_first = stop.requested() || endpoint_->stopped().requested();
    const DialogResponse response = final         ? DialogResponse(*final)
                                    : ended_first ? std::unexpected(NoResponse::CallEnded)
                                                  : std::unexpected(NoResponse::TimedOut);
    // The answer to our BYE, or its lack, says nothing that the BYE has not.
    if (const auto ending = end_by_outcome(request, response, transaction->heard_from());
        ending && request.method != method::bye) {
        end(*ending);
    }
    if (request.method != method::invite || endpoint_->stopped().requested()) {
        co_return response;
    }
    const uint32_t cseq = request_cseq_number(request);
    if (!response) {
        // Our BYE has ended the re-INVITE with its dialog, and a CANCEL would find nothing to cancel. A 2xx that
        // still comes is acknowledged all the same.
        if (!stop.requested()) {
            transaction->cancel();
        }
        endpoint_->tasks_.spawn("sip late answer",
                                acknowledge_late_answer(std::move(*transaction), build_ack(dialog_, cseq)));
    } else if (response->is_success()) {
        refresh_target(response->headers);
        transaction->acknowledge(build_ack(dialog_, cseq));
    }
    co_return response;
}

Task<DialogResponse> LiveDialog::request(std::string method, Headers extra_headers, std::string body) {
    const auto turn = co_await take_turn();
    co_return co_await send(turn, std::move(method), std::move(extra_headers), std::move(body));
}

// RFC 3261 section 15: a BYE may be sent in a confirmed dialog whatever else is pending, and it does not wait for
// the turn of a request that the peer may never answer. Its CSeq is above theirs.
Task<bool> LiveDialog::bye() {
    if (is_hung_up()) {
        co_return true;
    }
    hanging_up_.request();
    const auto response = co_await transmit(method::bye, {}, {}, {});
    co_return response && response->is_success();
}

void LiveDialog::bye_unwaited() {
    endpoint_->tasks_.spawn("sip BYE", say_bye(shared_from_this()));
}

} // namespace tarnvel::sip
