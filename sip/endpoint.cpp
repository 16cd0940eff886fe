/*
 * Runs the signalling of one SIP account: it finds the server, binds the socket and sorts the
 * requests that arrive. `dispatch_loop` takes them off the engine's queue, and `dispatch` answers
 * on the spot, queues a new INVITE in `incoming_` for `next_incoming_call`, or hands the request
 * to the queue of its `LiveDialog`. An unanswered INVITE stays in `pending_invites_`, which
 * `IncomingCall` also uses, until an answer, a CANCEL, a BYE or the shutdown takes it out. The
 * maps have no locks, so all of this has to stay on the endpoint's strand.
 */
#include "sip/endpoint.h"

#include "base/log.h"
#include "base/scope_exit.h"
#include "sip/request_check.h"
#include "sip/stack/identifiers.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::endpoint"};

/// While this many calls wait to be taken, the line is busy.
constexpr size_t incoming_capacity = 256;
constexpr char line_parameter[] = "line";
constexpr std::string_view peer_bye = "peer BYE — firing call termination";

} // namespace

Task<Result<std::shared_ptr<SipEndpoint>>>
SipEndpoint::create(SipAccountConfig config, std::optional<std::string> user_agent, StopToken shutdown) {
    const Executor executor = co_await asio::this_coro::executor;
    CO_TRY_ASSIGN(auto server, co_await resolve_sip_server(config, random_integer<uint64_t>(), shutdown));
    // The look-up can return without an error and still hold no server, so the value needs a check
    // of its own.
    if (!server) {
        co_return fail("could not resolve SIP server address");
    }
    logger.info("resolved SIP server", {{"server", to_string(server->address)}});

    CO_TRY_ASSIGN(const auto local_ip, local_ip_toward(executor, server->address));
    // Port 0 lets the system choose a free port.
    const SocketAddress bind_address(local_ip, 0);
    logger.info("Binding SIP transport to " + to_string(bind_address));
    CO_TRY_ASSIGN(UdpTransport transport, UdpTransport::bind(executor, bind_address));

    const auto engine = std::make_shared<Engine>(std::move(transport), shutdown);
    // Has to come before `*server` is moved into the constructor, which keeps only the address and
    // the provider addresses.
    auto later = std::exchange(server->later, std::nullopt);
    auto endpoint = std::make_shared<SipEndpoint>(Private{}, executor, std::move(config), std::move(*server), engine,
                                                  std::move(user_agent));
    // Spawned here and not in the constructor, because dispatch needs a `shared_ptr` to the
    // finished endpoint. It keeps that pointer, so the endpoint lives on after its other holders
    // let go, until the loop ends.
    endpoint->tasks_.spawn("sip engine", run_engine(engine));
    endpoint->tasks_.spawn("sip dispatch", dispatch_loop(endpoint));
    if (later) {
        endpoint->tasks_.spawn("sip provider look-ups", learn_provider_addresses(endpoint, std::move(*later)));
    }
    co_return endpoint;
}

// `ua_` is built from the member `engine_`, since the parameter has been moved from by then. This
// needs `engine_` to stay declared before `ua_`.
SipEndpoint::SipEndpoint(Private, const Executor& executor, SipAccountConfig config, ResolvedServer server,
                         std::shared_ptr<Engine> engine, std::optional<std::string> user_agent)
    : config_(std::move(config)),
      server_(server.address),
      provider_addresses_(std::move(server.provider_addresses)),
      line_token_(new_line_token()),
      engine_(std::move(engine)),
      ua_(engine_, std::move(user_agent)),
      incoming_(incoming_capacity),
      tasks_(executor) {}

// Not a coroutine itself: the 487s and the stop happen as soon as it is called, and only the wait
// for the tasks is left to the returned `Task`. The 487s go first because they need a running
// engine.
Task<> SipEndpoint::shut_down() {
    // Callers that nobody has answered would ring on for minutes.
    for (const auto& [key, invite] : std::exchange(pending_invites_, {})) {
        ua_.respond(invite->inbound, status::request_terminated, invite->local_tag);
    }
    engine_->stop();
    return tasks_.join();
}

// With contact C and token T this gives `C;line=T`. `admits` looks for the same parameter in the
// request URI, so both must use the same name and token.
Result<Uri> SipEndpoint::registered_contact_uri() const {
    TRY_ASSIGN(const Uri contact, contact_uri());
    return Uri::parse(fmt::format("{};{}={}", contact, line_parameter, line_token_));
}

// A call cancelled while it waited is still handed out: `withdraw` leaves `incoming_` alone, and
// `IncomingCall::is_pending` is then false. `self` keeps the endpoint alive during the wait.
Task<std::optional<IncomingCall>> SipEndpoint::next_incoming_call(StopToken stop) {
    const auto self = shared_from_this();
    auto invite = co_await incoming_.pop(std::move(stop));
    if (!invite) {
        co_return std::nullopt;
    }
    co_return IncomingCall(self, std::move(*invite));
}

// The map holds a plain pointer, and the caller gets the ownership. `emplace` leaves an existing
// entry as it is, so an earlier dialog with this id must be out of the map by then, or the new one
// would receive no requests.
std::shared_ptr<LiveDialog> SipEndpoint::open_dialog(Dialog dialog, const SocketAddress& destination) {
    if (const auto earlier = live_dialogs_.find(dialog.id()); earlier != live_dialogs_.end()) {
        earlier->second->close();
    }
    auto live = std::make_shared<LiveDialog>(shared_from_this(), std::move(dialog), destination);
    live_dialogs_.emplace(live->id(), live.get());
    return live;
}

SipEndpoint::OutgoingInvite::OutgoingInvite(std::shared_ptr<SipEndpoint> endpoint, std::string call_id,
                                            std::string local_tag)
    : endpoint_(std::move(endpoint)), key_(std::move(call_id), std::move(local_tag)) {
    endpoint_->outgoing_invites_.insert(key_);
}

SipEndpoint::OutgoingInvite::~OutgoingInvite() {
    // Erases one entry through its iterator. Erasing by value would remove all equal ones, so with
    // two INVITEs under the same key, the end of the first would also end the second's.
    endpoint_->outgoing_invites_.erase(endpoint_->outgoing_invites_.find(key_));
}

// Takes the pointer by value, so the coroutine itself keeps the engine alive while it runs.
Task<> SipEndpoint::run_engine(std::shared_ptr<Engine> engine) {
    co_await engine->run();
}

Task<> SipEndpoint::dispatch_loop(std::shared_ptr<SipEndpoint> self) {
    // Runs however the loop ends. Closing `incoming_` is what lets a waiting `next_incoming_call`
    // return when no more calls can come.
    const ScopeExit finish([&] {
        self->engine_->stop();
        self->incoming_.close();
    });
    while (auto inbound = co_await self->engine_->inbound().pop(self->stopped())) {
        self->dispatch(std::move(*inbound));
    }
}

// Until a backup server's address is added here, its requests get in only by the `line` parameter
// or by a dialog or INVITE they match.
Task<> SipEndpoint::learn_provider_addresses(std::shared_ptr<SipEndpoint> self, TargetLookups lookups) {
    while (auto addresses = co_await lookups.next_addresses(self->stopped())) {
        include(self->provider_addresses_, *addresses);
    }
}

// The order of the tests matters. Admission comes before any answer, so a stranger gets none, and
// the CSeq is recorded only for a request that passed both earlier checks, so a refused one cannot
// raise the number that later requests are measured against. `name` is a copy because `inbound`
// may be moved away.
void SipEndpoint::dispatch(InboundRequest inbound) {
    const std::string name = inbound.request.method;
    const auto to = inbound.request.headers.read<NameAddr>("To");
    // An ACK takes no response, so it has to leave before the branches that would send one.
    if (name == method::ack) {
        logger.debug("absorbing 2xx ACK");
    } else if (!admits(inbound)) {
        drop_unadmitted(inbound);
    } else if (const auto refusal = refusal_of(inbound.request, new_local_tag())) {
        ua_.respond(inbound.key, *refusal);
    } else if (!record_dialog_cseq(inbound)) {
        throttled_log().warn(logger, "in-dialog request refused: its CSeq is below the far end's last",
                             {{"method", excerpt(name)}});
        // An INVITE without a To tag asks for a new call. One with a tag belongs to an existing
        // dialog and falls through to the next branch.
        respond(inbound, status::server_internal_error);
    } else if (name == method::invite && !to->tag()) {
        on_invite(std::move(inbound));
    } else if (name == method::invite || name == method::info || name == method::notify || name == method::refer) {
        route_into_dialog(inbound);
    } else if (name == method::bye) {
        on_bye(inbound);
    } else if (name == method::cancel) {
        on_cancel(inbound);
    } else if (name == method::update) {
        on_update(inbound);
    } else if (name == method::prack) {
        // We send no reliable provisional response (RFC 3262), so none can be acknowledged.
        respond(inbound, status::call_does_not_exist);
    } else {
        // OPTIONS, the one method that is left.
        on_options(inbound);
    }
}

// The 100 goes out first, so that the caller stops repeating the INVITE while the checks run. Each
// check that fails sends its own final response and returns, and only an INVITE that passes them
// all is offered to the user.
void SipEndpoint::on_invite(InboundRequest inbound) {
    ua_.respond(inbound, status::trying);
    // Without a CSeq no ACK could be matched to our answer.
    if (!dialog_from_uas_request(inbound.request, {}, {}) || !inbound.request.headers.read<CSeq>("CSeq")) {
        throttled_log().warn(logger, "inbound INVITE lacked the headers a dialog requires");
        respond(inbound, status::bad_request);
        return;
    }
    if (is_merged(inbound)) {
        throttled_log().info(logger, "inbound INVITE is a copy of one by another road; answered 482");
        respond(inbound, status::loop_detected);
        return;
    }
    auto offer = answerable_offer(inbound.request);
    if (!offer) {
        respond(inbound, offer.error().status);
        return;
    }
    // The tag chosen here serves the later responses to this INVITE, and `find_early_dialog`
    // recognises the caller's BYE or UPDATE by it.
    const auto invite =
        std::make_shared<const PendingInvite>(PendingInvite{std::move(inbound), new_local_tag(), std::move(*offer)});
    if (incoming_.try_push(invite) != PushResult::Pushed) {
        throttled_log().warn(logger, "too many calls are waiting to be taken; answering busy");
        respond(invite->inbound, status::busy_here);
        return;
    }
    // Only a queued INVITE becomes pending. One answered busy leaves no entry that a CANCEL or the
    // shutdown would answer a second time.
    pending_invites_.insert_or_assign(invite->inbound.key, invite);
}

// Without an offer it rings like any call, and our answer makes the offer (RFC 3261 section 13.3.1.4).
Result<std::optional<RemoteSdp>, Refusal> SipEndpoint::answerable_offer(const Request& invite) const {
    // A body of blanks alone counts as no offer, which is a success with an empty value and not a
    // refusal.
    if (trim_blanks(invite.body).empty()) {
        return std::nullopt;
    }
    auto parsed = parse_sdp(invite.body);
    if (!parsed) {
        throttled_log().warn(logger, "inbound INVITE has no usable SDP offer; skipping",
                             {{"error", excerpt(parsed.error().message())}});
    } else if (!parsed->is_reachable()) {
        throttled_log().info(logger, "inbound INVITE offers audio where our IPv4 media cannot send; answered 488",
                             {{"address", parsed->connection_address.to_string()}});
    } else if (!can_answer(*parsed)) {
        throttled_log().info(logger, "inbound INVITE offers no codec we speak; answered 488",
                             {{"payload_types", excerpt(fmt::to_string(fmt::join(parsed->payload_types, " ")))},
                              {"profile", excerpt(parsed->profile)},
                              {"port", parsed->audio_port}});
    } else {
        return std::move(*parsed);
    }
    // The three logged cases end in the same 488. Their order decides which reason is logged when
    // an offer fails on several counts.
    return std::unexpected(Refusal{status::not_acceptable_here});
}

// RFC 3261 section 8.2.2.2: a forking proxy may bring one INVITE by two roads, each with a branch of its own. The
// copy belongs to the call that the first has begun, for as long as the first's transaction lives (after our 2xx, the
// 32 s of RFC 6026), and after that for as long as its dialog does.
bool SipEndpoint::is_merged(const InboundRequest& invite) const {
    if (engine_->has_merged_copy(invite)) {
        return true;
    }
    const auto from = invite.request.headers.read<NameAddr>("From");
    const auto call_id = invite.request.headers.get("Call-ID");
    const uint32_t cseq = request_cseq_number(invite.request);
    // If the dialog's last remote CSeq is 7, an INVITE with the same Call-ID and From tag is a
    // copy when numbered 7 or lower, and not when numbered 8. `from` is tested before its tag is
    // read.
    return std::ranges::any_of(std::views::values(live_dialogs_), [&](const LiveDialog* live) {
        const Dialog& dialog = live->dialog();
        return dialog.call_id == call_id && from && dialog.remote.tag == from->tag() &&
               cseq <= dialog.remote_cseq.value_or(0);
    });
}

// Any one ground is enough: the source address, whatever its port, the `line` token, or a match
// with a dialog or INVITE that we know.
bool SipEndpoint::admits(const InboundRequest& inbound) const {
    const Request& request = inbound.request;
    if (std::ranges::count(provider_addresses_, inbound.source.address()) > 0 ||
        find_parameter(request.uri.parameters(), line_parameter) == line_token_) {
        return true;
    }
    // A stranger cannot know the tags and the branch that these need.
    if (find_dialog(request) || find_early_dialog(request) || in_early_dialog_of_ours(request)) {
        return true;
    }
    // A CANCEL repeats the To of its INVITE, which had no tag yet, so the dialog look-ups cannot
    // find it. It is matched by the INVITE's transaction key instead.
    return request.method == method::cancel && pending_invites_.contains(inbound.key.for_invite());
}

// Nothing is sent back. The engine is told to forget the transaction, as no answer to it will
// follow.
void SipEndpoint::drop_unadmitted(const InboundRequest& inbound) {
    engine_->forget(inbound.key);
    throttled_log().warn(logger, "request from outside the provider dropped",
                         {{"source", to_string(inbound.source)}, {"method", excerpt(inbound.request.method)}});
}

// A CANCEL repeats the number of the INVITE it cancels, which a later request may have passed:
// after INVITE 5 and INFO 6, a CANCEL 5 would look out of order. Requests outside a live dialog
// have nothing to be compared with and pass.
bool SipEndpoint::record_dialog_cseq(const InboundRequest& inbound) {
    LiveDialog* dialog = inbound.request.method == method::cancel ? nullptr : find_dialog(inbound.request);
    return !dialog || dialog->record_remote_cseq(inbound.request);
}

void SipEndpoint::route_into_dialog(const InboundRequest& inbound) {
    LiveDialog* dialog = find_dialog(inbound.request);
    if (!dialog) {
        // Servers send message-waiting NOTIFYs outside any dialog.
        respond(inbound, inbound.request.method == method::notify ? status::ok : status::call_does_not_exist);
    } else if (const auto crossing = dialog->refusal_of_offer(inbound.request)) {
        // At once: the call may be waiting for an ACK, or busy with a request of its own.
        dialog->refuse(inbound, *crossing);
    } else if (const PushResult pushed = dialog->requests_.try_push(inbound); pushed == PushResult::Closed) {
        refuse_unheard(inbound);
    } else if (pushed == PushResult::Full) {
        throttled_log().warn(logger, "in-dialog request refused: too many are waiting for their call");
        respond(inbound, status::server_internal_error);
    } else if (inbound.request.method == method::invite) {
        dialog->peer_invite_ = request_cseq_number(inbound.request);
    }
}

void SipEndpoint::on_bye(const InboundRequest& inbound) {
    // The 200 goes out whether or not a call is found. What follows decides only what the BYE
    // ends: a live dialog, an INVITE still unanswered, or nothing.
    respond(inbound, status::ok);
    if (LiveDialog* dialog = find_dialog(inbound.request)) {
        // The end of a call is its own course; a BYE again, in a dialog that has ended, the far end's to repeat.
        const std::string id = excerpt(diagnostic(dialog->id()));
        // Has to be read before `end` is called below, to tell the first BYE from a repeated one.
        if (dialog->end_reason()) {
            throttled_log().info(logger, peer_bye, {{"dialog_id", id}});
        } else {
            logger.info(peer_bye, {{"dialog_id", id}});
        }
        dialog->end(DialogEnd::PeerBye);
        return;
    }
    // A caller may give up with a BYE in place of a CANCEL (RFC 3261 section 15).
    if (const auto invite = find_early_dialog(inbound.request)) {
        logger.debug("peer BYE before the answer — 487ing the INVITE, notifying IncomingCall");
        withdraw(*invite);
        return;
    }
    throttled_log().warn(logger, "peer BYE matched no live dialog — call will not tear down from this BYE",
                         {{"dialog_id", excerpt(diagnostic(dialog_id_of(inbound.request.headers)))},
                          {"registered", excerpt(diagnostic(std::views::keys(live_dialogs_)))}});
}

void SipEndpoint::on_cancel(const InboundRequest& inbound) {
    const auto pending = pending_invites_.find(inbound.key.for_invite());
    // With no pending entry there is no INVITE left to withdraw, so the 200 is the whole effect.
    if (pending == pending_invites_.end()) {
        respond(inbound, status::ok);
        return;
    }
    // Both responses carry the tag of the 180 (RFC 3261 section 9.2).
    ua_.respond(inbound, status::ok, pending->second->local_tag);
    // This takes the entry out of the map, so `pending` must not be used afterwards.
    withdraw(*pending->second);
    logger.debug("peer CANCEL — 487ed the INVITE, notifying IncomingCall");
}

// RFC 3311 section 5.2.
void SipEndpoint::on_update(const InboundRequest& inbound) {
    // A body that is not blank is taken for an offer. It decides the answer wherever no call
    // handles the UPDATE.
    const bool offers = !trim_blanks(inbound.request.body).empty();
    LiveDialog* dialog = find_dialog(inbound.request);
    if (!dialog) {
        if (in_early_dialog_of_ours(inbound.request)) {
            answer_early_update(inbound, offers);
        } else if (!find_early_dialog(inbound.request)) {
            respond(inbound, status::call_does_not_exist);
        } else if (offers) {
            // The INVITE's offer waits on the user's answer.
            const Refusal later = answer_later();
            // The request was matched by the tag in its To, so no new tag is passed for the
            // response.
            if (auto response = build_response(inbound.request, later.status)) {
                response->headers.append(later.headers);
                ua_.respond(inbound.key, *response);
            }
        } else {
            respond(inbound, status::ok);
        }
        return;
    }
    // Tested before the call's handler, so an offer that crosses another does not reach the call.
    if (const auto crossing = dialog->refusal_of_offer(inbound.request)) {
        dialog->refuse(inbound, *crossing);
        return;
    }
    // Without a call yet, our 2xx has made an offer that only the ACK answers.
    const UpdateAnswer answer = dialog->on_update_ ? dialog->on_update_(inbound.request)
                                : offers           ? UpdateAnswer{status::request_pending}
                                                   : UpdateAnswer{};
    if (const auto response = dialog->build_answer(inbound.request, answer.status, answer.headers, answer.body)) {
        dialog->respond(inbound, *response);
    }
}

// RFC 3311 section 5.2: our INVITE's offer has no answer yet, so one that makes another crosses it. Without a body it
// may change the caller's identity or refresh a session timer, and needs nothing of the call.
void SipEndpoint::answer_early_update(const InboundRequest& inbound, bool offers) const {
    const auto contact = contact_uri();
    // If our contact cannot be formed, the answer goes out without one. No tag is passed, because
    // the request's To already carries the one from our INVITE.
    if (const auto answer = build_response(inbound.request, offers ? status::request_pending : status::ok, {},
                                           contact ? std::optional(*contact) : std::nullopt)) {
        ua_.respond(inbound.key, *answer);
    }
}

// RFC 3261 section 11.2.
void SipEndpoint::on_options(const InboundRequest& inbound) const {
    // The answer does not depend on waiting or running calls: it is a 200 that lists what we
    // accept.
    if (auto ok = build_response(inbound.request, status::ok, new_local_tag())) {
        ok->headers.append(
            {{"Allow", allowed_methods}, {"Supported", supported_extensions}, {"Accept", sdp_content_type}});
        ua_.respond(inbound.key, *ok);
    }
}

// Ends an unanswered INVITE after a CANCEL or a BYE. `extract` removes the entry at once but keeps
// it until the function returns, where `erase` could destroy the object that `invite` refers to.
void SipEndpoint::withdraw(const PendingInvite& invite) {
    // The entry may be the invite's last owner.
    const auto entry = pending_invites_.extract(invite.inbound.key);
    ua_.respond(invite.inbound, status::request_terminated, invite.local_tag);
    // Comes last, so that whoever reacts to it finds the INVITE no longer pending and its 487
    // already handed over.
    invite.cancelled.request();
}

// Makes a new tag on each call, so it does not suit an INVITE that may have rung: its responses
// must repeat the stored `local_tag`.
void SipEndpoint::respond(const InboundRequest& inbound, StatusCode status) const {
    ua_.respond(inbound, status, new_local_tag());
}

void SipEndpoint::refuse_unheard(const InboundRequest& inbound) const {
    throttled_log().warn(logger, "in-dialog request dropped: Call no longer listening");
    respond(inbound, status::call_does_not_exist);
}

// A request that yields no dialog id matches nothing. The pointer does not own the dialog, so it
// is for use within the current dispatch and not to be kept.
LiveDialog* SipEndpoint::find_dialog(const Request& request) const {
    const auto id = dialog_id_of(request.headers);
    const auto entry = id ? live_dialogs_.find(*id) : live_dialogs_.end();
    return entry == live_dialogs_.end() ? nullptr : entry->second;
}

// The remote tag is left out of the comparison, because one INVITE can fork into several early
// dialogs, each with a remote tag of its own.
bool SipEndpoint::in_early_dialog_of_ours(const Request& request) const {
    const auto id = dialog_id_of(request.headers);
    return id && outgoing_invites_.contains({id->call_id, id->local_tag});
}

// The map is keyed by the INVITE's transaction, and a BYE or UPDATE has a different one, so the
// entries are searched for our tag. Returning a `shared_ptr` keeps the invite alive even after
// `withdraw` has removed its entry.
std::shared_ptr<const PendingInvite> SipEndpoint::find_early_dialog(const Request& request) const {
    const auto id = dialog_id_of(request.headers);
    for (const auto& invite : std::views::values(pending_invites_)) {
        if (id && id->local_tag == invite->local_tag) {
            return invite;
        }
    }
    return nullptr;
}

} // namespace tarnvel::sip
