#include "sip/stack/user_agent.h"

#include "sip/message/syntax.h"
#include "sip/stack/builders.h"

namespace tarnvel::sip {

ClientTransaction::ClientTransaction(std::shared_ptr<Engine> engine, TransactionKey key, Request request,
                                     SocketAddress destination, Engine::ClientEvents events)
    : engine_(std::move(engine)),
      key_(std::move(key)),
      request_(std::move(request)),
      destination_(std::move(destination)),
      responses_(std::move(events.responses)),
      unsent_(std::move(events.unsent)) {}

Task<std::optional<Response>> ClientTransaction::final_response(StopToken stop, Instant deadline) {
    for (;;) {
        while (auto response = responses_.try_pop()) {
            heard_from_ = true;
            if (!response->is_provisional()) {
                proceeding_ = false;
                co_return response;
            }
            proceeding_ = true;
            note_description(*response);
        }
        if (responses_.drained()) {
            co_return std::nullopt;
        }
        send_cancel_when_due();
        if (stop.requested() || now() >= deadline) {
            co_return std::nullopt;
        }
        co_await wait_any(responses_, stop, deadline);
    }
}

void ClientTransaction::note_description(const Response& provisional) {
    constexpr size_t most_dialogs = 16;
    const auto to = provisional.headers.read<NameAddr>("To");
    const auto tag = to ? to->tag() : std::nullopt;
    if (tag && !trim_blanks(provisional.body).empty() && early_descriptions_.size() < most_dialogs) {
        early_descriptions_.try_emplace(*tag, provisional.body);
    }
}

std::optional<std::string_view> ClientTransaction::early_description(std::string_view to_tag) const {
    const auto found = early_descriptions_.find(to_tag);
    return found == early_descriptions_.end() ? std::nullopt : std::optional<std::string_view>(found->second);
}

void ClientTransaction::cancel() {
    cancel_requested_ = true;
    send_cancel_when_due();
}

void ClientTransaction::send_cancel_when_due() {
    if (!cancel_requested_ || !proceeding_ || std::exchange(cancel_sent_, true)) {
        return;
    }
    if (auto cancel = build_cancel(request_)) {
        engine_->send_request({key_.branch, {}, method::cancel}, std::move(*cancel), destination_);
    }
    engine_->on_cancel_sent(key_);
}

UserAgent::UserAgent(std::shared_ptr<Engine> engine, std::optional<std::string> name)
    : engine_(std::move(engine)), name_(std::move(name)) {}

std::optional<ClientTransaction> UserAgent::request(Request request, const SocketAddress& destination) const {
    if (name_ && !request.headers.get("User-Agent")) {
        request.headers.add("User-Agent", *name_);
    }
    const auto key = TransactionKey::for_client(request);
    auto events = key ? engine_->send_request(*key, request, destination) : std::nullopt;
    if (!events) {
        return std::nullopt;
    }
    return ClientTransaction(engine_, *key, std::move(request), destination, std::move(*events));
}

bool UserAgent::respond(const TransactionKey& key, const Response& response) const {
    return engine_->send_response(key, response);
}

bool UserAgent::respond(const InboundRequest& inbound, StatusCode status,
                        const std::optional<std::string>& to_tag) const {
    const auto response = build_response(inbound.request, status, to_tag);
    return response && respond(inbound.key, *response);
}

} // namespace tarnvel::sip
