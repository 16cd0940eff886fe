/*
 * Drives the transactions, which decide but do no I/O themselves: a datagram, a due timer or a
 * caller's request is fed to one of them, and the actions it returns are carried out here as
 * sends, timer changes and deliveries. `transactions_` owns the entries, while the timers,
 * accepted 2xx, lingering keys and INVITE origins are indexes into it that must be undone together
 * when an entry goes. There are no locks, because everything runs on one strand. Carrying out
 * actions can remove the very entry they came from, so iterators must not be used afterwards.
 */
#include "sip/stack/engine.h"

#include "base/async/task_group.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "sip/stack/builders.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::stack::engine"};

constexpr size_t inbound_capacity = 32;
/// Provisional responses beyond these are dropped while nobody reads them; a final one never is.
constexpr size_t max_unread_responses = 16;
/// Anyone can open a server transaction, and each would be kept for 32 s. Beyond these the oldest is forgotten.
constexpr size_t max_lingering_transactions = 1024;

/// The ACK of a 2xx, which the INVITE's transaction repeats but which is a request of its own (RFC 3261 section
/// 13.2.2.4).
bool is_outside_transaction(const Message& message, const TransactionKey& key) {
    // The ACK of a failure carries the INVITE's branch and so counts as inside; the ACK of a 2xx
    // has its own. Only the branches are compared, because a client's key has no sent_by. The
    // result only chooses the wording of a log line.
    const auto* request = std::get_if<Request>(&message);
    if (!request || request->method != method::ack) {
        return false;
    }
    const auto own = TransactionKey::from_request(*request);
    return !own || own->branch != key.branch;
}

/// RFC 3261 section 8.1.3.1: a request that the transport can never carry, one longer than a datagram, has failed.
/// Any other error is of the moment (no route, a host or network unreachable, a refusal by ICMP or by a firewall, an
/// address that is changing, a full buffer): it only loses the request, as the network may, and the retransmissions
/// go on until the transaction's timer ends (section 17.1), as they would for a loss further on.
bool can_never_be_sent(const Error& error) {
    return error.code() == std::errc::message_size;
}

} // namespace

Engine::Engine(UdpTransport transport, const StopToken& shutdown)
    : transport_(std::move(transport)), stop_({shutdown}), inbound_(inbound_capacity) {}

Task<> Engine::run() {
    TaskGroup loops(co_await asio::this_coro::executor);
    loops.spawn("sip receive", receive_loop());
    loops.spawn("sip timers", timer_loop());
    co_await wait_any(stop_);
    // The receive loop waits on the socket alone, not on the stop token, so the socket has to be
    // closed before the join.
    transport_.close();
    co_await loops.join();
    // Both loops have ended, so neither is in the middle of using an entry. Each removal closes
    // the queues that callers may still be waiting on.
    while (!transactions_.empty()) {
        remove(transactions_.begin());
    }
    inbound_.close();
}

Task<> Engine::receive_loop() {
    // However either loop ends, even by an exception, the whole engine stops; otherwise it would
    // go on with timers but no input, or the reverse.
    const ScopeExit stop_engine([this] { stop(); });
    for (;;) {
        auto received = co_await transport_.receive();
        // Checked before the error, so that the close made by run() is not logged as a failure of
        // the socket.
        if (stop_.requested()) {
            co_return;
        }
        if (!received) {
            logger.warn("UDP receive failed; stopping engine", {{"error", received.error()}});
            co_return;
        }
        if (const auto* response = std::get_if<Response>(&received->message)) {
            on_response(*response);
        } else if (auto inbound = on_request(std::get<Request>(std::move(received->message)), received->source)) {
            // A full queue suspends this loop; the token lets a shutdown break that wait.
            co_await inbound_.push(std::move(*inbound), stop_.token());
        }
    }
}

Task<> Engine::timer_loop() {
    const ScopeExit stop_engine([this] { stop(); });
    while (!stop_.requested()) {
        // The notification is cleared before the earliest timer is read, so a change made after
        // that ends the wait below. Each pass handles at most one due timer; since its instant is
        // then past, the wait ends at once and the next pass takes the next one.
        timers_changed_.consume();
        const Instant due = timers_.empty() ? never : timers_.begin()->first;
        if (due <= now()) {
            // Copies, because cancel_timer erases the element they come from. The lookup needs no
            // check for a miss: remove() cancels an entry's timers, so a timer does not outlive
            // its transaction.
            const auto [key, kind] = timers_.begin()->second;
            const auto entry = transactions_.find(key);
            // Taken out before the transaction reacts, since its answer may start a timer of the
            // same kind again.
            cancel_timer(entry->second, kind);
            carry_out(entry, entry->second.transaction->on_timer(kind));
        }
        co_await wait_any(stop_, timers_changed_, due);
    }
}

template <class Input>
bool Engine::feed(const TransactionKey& key, Input input) {
    const auto entry = transactions_.find(key);
    if (entry == transactions_.end() || stop_.requested()) {
        return false;
    }
    // The transaction may be gone after this. True says that it was there to take the input, not
    // that it still is.
    carry_out(entry, input(*entry->second.transaction));
    return true;
}

void Engine::on_response(const Response& response) {
    const auto key = TransactionKey::from_response(response);
    // A response's key has an empty sent_by, as a client transaction's has, so it cannot reach a
    // server transaction.
    if (key && !feed(*key, [&](Transaction& client) { return client.on_response(response); })) {
        logger.debug("response matched no transaction; dropping");
    }
}

std::optional<InboundRequest> Engine::on_request(Request request, const SocketAddress& source) {
    const auto key = TransactionKey::from_request(request);
    const auto input = [&](Transaction& server) { return server.on_request(request); };
    // A repeat of a known request ends here and does not come up again. So does the ACK of a
    // failure, whose key equals its INVITE's.
    if (!key || feed(*key, input)) {
        return std::nullopt;
    }
    if (request.method == method::invite) {
        // The entry keeps the iterator so that remove() can erase exactly this row; other INVITEs
        // may have the same origin.
        const auto invite = invites_.emplace(origin_of(request), *key);
        transactions_.emplace(*key,
                              Entry{.transaction = Transaction::server(request), .peer = source, .invite = invite});
    } else if (request.method != method::ack) {
        transactions_.emplace(*key, Entry{Transaction::server(request), source});
    } else if (const auto ack_key = ack_key_of(request.headers); ack_key && accepted_.contains(*ack_key)) {
        // The ACK of a 2xx opens no transaction, as an ACK gets no response. It stops the repeats
        // of the 2xx it belongs to, and is handed up as well.
        feed(accepted_.at(*ack_key), input);
    }
    return InboundRequest{*key, std::move(request), source};
}

std::optional<Engine::ClientEvents> Engine::send_request(const TransactionKey& key, Request request,
                                                         const SocketAddress& destination) {
    if (stop_.requested()) {
        return std::nullopt;
    }
    // A key holds one transaction at a time; whoever still reads the earlier one sees its queue
    // close.
    if (const auto earlier = transactions_.find(key); earlier != transactions_.end()) {
        remove(earlier);
    }
    const auto entry = transactions_.emplace(key, Entry{Transaction::client(std::move(request)), destination}).first;
    // Taken before the start, because a request that can never be sent removes its entry within
    // carry_out. The caller then still gets the 503 and the reason.
    ClientEvents events{entry->second.responses, entry->second.unsent};
    carry_out(entry, entry->second.transaction->start());
    return events;
}

void Engine::send_ack(const TransactionKey& invite, const Request& ack) {
    // Once the INVITE's transaction has ended, this sends nothing.
    feed(invite, [&](Transaction& client) { return client.send_ack(ack); });
}

void Engine::on_cancel_sent(const TransactionKey& invite) {
    feed(invite, [](Transaction& client) { return client.on_cancel_sent(); });
}

void Engine::forget(const TransactionKey& key) {
    if (const auto entry = transactions_.find(key); entry != transactions_.end()) {
        remove(entry);
    }
}

bool Engine::has_merged_copy(const InboundRequest& invite) const {
    const auto [first, last] = invites_.equal_range(origin_of(invite.request));
    // The INVITE's own row is among those found, hence the comparison of keys. If a proxy's forks
    // bring one INVITE here on branches A and B, both rows have the same origin and each sees the
    // other.
    return std::any_of(first, last, [&](const auto& other) { return other.second != invite.key; });
}

bool Engine::send_response(const TransactionKey& key, const Response& response) {
    const bool found = feed(key, [&](Transaction& server) { return server.send_response(response); });
    if (found && !response.is_provisional()) {
        on_final_response_sent(key, response);
    }
    // Tells only whether the engine runs: it is true even when the transaction was already gone
    // and nothing was sent.
    return !stop_.requested();
}

void Engine::on_final_response_sent(const TransactionKey& key, const Response& response) {
    // The entry is still there: a server transaction answers a response with sends and timers, and
    // a failed send of a response removes nothing.
    Entry& entry = transactions_.at(key);
    // A further final response is ignored by the transaction and must not be entered a second
    // time.
    if (entry.ack_key || entry.lingering) {
        return;
    }
    if (key.method == method::invite && response.is_success()) {
        entry.ack_key = ack_key_of(response.headers);
    }
    if (entry.ack_key) {
        accepted_.insert_or_assign(*entry.ack_key, key);
        return;
    }
    // Also reached by a 2xx whose headers give no ACK key. A 2xx that waits for its ACK is not in
    // this list, so the limit does not cut it short.
    entry.lingering = lingering_.insert(lingering_.end(), key);
    if (lingering_.size() > max_lingering_transactions) {
        // With 1024 keys in the list, the next one pushes out the first. A repeat of that request
        // would then come up as new.
        remove(transactions_.find(lingering_.front()));
    }
}

OneShot<std::string> Engine::acknowledgement(const TransactionKey& invite) const {
    if (const auto entry = transactions_.find(invite); entry != transactions_.end()) {
        return entry->second.acknowledgement;
    }
    // Already closed, so that whoever waits for the ACK of an unknown transaction is not left
    // waiting.
    const OneShot<std::string> none;
    none.close();
    return none;
}

// Used on our 2xx and on the ACK that comes in, which must give equal keys. Only the CSeq's number
// is taken, because the methods differ: "7 INVITE" in the 2xx matches "7 ACK".
std::optional<Engine::AckKey> Engine::ack_key_of(const Headers& headers) {
    const auto dialog = dialog_id_of(headers);
    const auto cseq = headers.read<CSeq>("CSeq");
    return dialog && cseq ? std::optional(AckKey{*dialog, cseq->number}) : std::nullopt;
}

Engine::Origin Engine::origin_of(const Request& invite) {
    const auto from = invite.headers.read<NameAddr>("From");
    // A missing Call-ID or From tag counts as empty, so an INVITE without them still has an
    // origin.
    return {std::string(invite.headers.get("Call-ID").value_or("")), from ? from->tag().value_or("") : "",
            request_cseq_number(invite)};
}

void Engine::carry_out(Entries::iterator position, TransactionActions actions) {
    // Stays valid while a SendBye inserts another transaction, because inserting into a std::map
    // moves no element. After Terminated it is dangling, so that action has to come last.
    Entry& entry = position->second;
    std::optional<Error> refused;
    const Request* unsent = nullptr;
    const Overloaded perform{
        [&](const action::Send& sending) {
            refused = send(sending.message, position->first, entry.peer);
            unsent = std::get_if<Request>(&sending.message);
        },
        [&](const action::StartTimer& timer) {
            // Starting a kind that already runs restarts it, so an entry has at most one timer of
            // each kind.
            cancel_timer(entry, timer.kind);
            entry.timers[timer.kind] = timers_.emplace(now() + timer.duration, std::pair(position->first, timer.kind));
            timers_changed_.notify();
        },
        [&](const action::CancelTimer& timer) { cancel_timer(entry, timer.kind); },
        [&](const action::DeliverResponse& delivery) {
            if (!delivery.response.is_provisional() || entry.responses.size() < max_unread_responses) {
                entry.responses.try_push(delivery.response);
            }
        },
        [&](const action::Acknowledged& done) { entry.acknowledgement.send(done.ack_body); },
        [&](const action::SendBye& ending) {
            throttled_log_.info(logger, "ending the dialog of a further answer to a forked INVITE",
                                {{"to", ending.bye.headers.get("To").transform(excerpt)}});
            if (const auto key = TransactionKey::for_client(ending.bye)) {
                // Nobody takes the events of this BYE; its transaction runs to its end unobserved.
                send_request(*key, ending.bye, entry.peer);
            }
        },
        [&](action::Terminated) { remove(position); },
    };
    for (const TransactionAction& next : actions) {
        std::visit(perform, next);
        if (refused) {
            // The remaining actions are dropped, since they would start timers for an entry that
            // no longer exists.
            fail_unsent(position, *unsent, std::move(*refused));
            return;
        }
    }
}

// Only a client transaction is told, and only of its request: the far end chooses where our answers go, and their
// retransmissions and time-outs deal with such a loss as with any other.
std::optional<Error> Engine::send(const Message& message, const TransactionKey& key, const SocketAddress& peer) {
    const auto sent = transport_.send(message, peer);
    if (sent) {
        return std::nullopt;
    }
    throttled_log_.warn(logger,
                        is_outside_transaction(message, key) ? "out-of-dialog send failed" : "transport send failed",
                        {{"error", sent.error()}});
    const auto* request = std::get_if<Request>(&message);
    // An empty sent_by marks a client's key. The method must match too: an ACK sent under an
    // INVITE's key is not the transaction's request, and its loss must not fail the INVITE.
    const bool ours = key.sent_by.empty() && request && request->method == key.method;
    return ours && can_never_be_sent(sent.error()) ? std::optional(sent.error()) : std::nullopt;
}

// The 503 and the reason are stored before remove() closes the queue, so a reader who finds it
// closed can already see why.
void Engine::fail_unsent(Entries::iterator position, const Request& request, Error error) {
    Entry& entry = position->second;
    if (const auto refusal = build_response(request, status::service_unavailable)) {
        entry.responses.try_push(*refusal);
    }
    *entry.unsent = std::move(error);
    remove(position);
}

// Does nothing when no such timer runs, so callers need not check. The notification makes the
// timer loop work out its next instant anew.
void Engine::cancel_timer(Entry& entry, TimerKind kind) {
    if (const auto timer = entry.timers.extract(kind)) {
        timers_.erase(timer.mapped());
        timers_changed_.notify();
    }
}

// The one place where an entry is erased. Every index that points to it must be cleared here: a
// leftover timer would make the timer loop use an entry that does not exist.
void Engine::remove(Entries::iterator position) {
    Entry& entry = position->second;
    cancel_timer(entry, TimerKind::Retransmit);
    cancel_timer(entry, TimerKind::Expire);
    entry.responses.close();
    entry.acknowledgement.close();
    if (entry.ack_key) {
        accepted_.erase(*entry.ack_key);
    }
    if (entry.lingering) {
        lingering_.erase(*entry.lingering);
    }
    if (entry.invite) {
        invites_.erase(*entry.invite);
    }
    transactions_.erase(position);
}

} // namespace tarnvel::sip
