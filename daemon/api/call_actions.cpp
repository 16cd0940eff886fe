#include "daemon/api/call_actions.h"

#include "daemon/sip/account_runtime.h"
#include "daemon/sip/destination.h"

namespace tarnvel::daemon {
namespace {

Response no_op() {
    return text(Status::ok, "no-op");
}

std::shared_ptr<Call> active_call(const ApiState& state, const CallId& id) {
    auto call = state.sip.find_call(id);
    return call && call->is_active() ? call : nullptr;
}

/// Logs the warning, and answers with the error's text.
std::unexpected<Refusal> action_failed(Status status, std::string_view warning, const CallId& id, const Error& error) {
    api_logger.warn(warning, {{"id", id}, {"err", error.chain()}});
    return refuse(status, error.message());
}

Result<sip::Uri, Refusal> destination_of(std::string_view typed, const AccountRuntime& runtime) {
    auto target = normalize_destination(typed, runtime.domain());
    if (!target) {
        return refuse(Status::bad_request, target.error().message());
    }
    return std::move(*target);
}

/// Settings that cannot be read never stop a call: it goes on with the defaults, after one of these warnings.
struct SetupWarnings {
    std::string_view audio;
    std::string_view recording;
};

Task<CallSetup> read_call_setup(Db db, std::optional<CallId> id, SetupWarnings warnings) {
    const auto or_defaults = [&]<class Settings>(Result<Settings> stored, std::string_view warning) {
        if (!stored) {
            api_logger.warn(warning, {{"id", id}, {"err", stored.error().chain()}});
        }
        return std::move(stored).value_or(Settings{});
    };
    CallSetup setup;
    setup.audio = or_defaults(co_await db.get_audio_settings(), warnings.audio);
    setup.record = or_defaults(co_await db.get_recording_settings(), warnings.recording).enabled;
    const auto asr = co_await call_asr_settings(db);
    if (!asr) {
        api_logger.warn("failed to read ASR settings — disabling for this call", {{"err", asr.error()}});
    }
    setup.asr = asr.value_or(CallAsrConfig{});
    co_return setup;
}

Result<sip::DtmfDigit, Refusal> parse_digit(std::string_view text) {
    if (count_chars(text) != 1) {
        return refuse(Status::bad_request, "digit must be a single character");
    }
    if (const auto digit = sip::DtmfDigit::from_key(text[0])) {
        return *digit;
    }
    return refuse(Status::bad_request, "digit must be one of 0-9, *, #, A-D");
}

std::unexpected<Refusal> refuse_digit(const CallId& id, const sip::InDialogError& error) {
    using enum sip::InDialogError::Kind;
    if (error.kind == NotSupported) {
        return refuse(Status::conflict, "remote does not accept touch-tones on this call");
    }
    if (error.kind == Other) {
        api_logger.warn("DTMF send failed", {{"id", id}, {"err", diagnostic(error)}});
        return refuse(Status::internal_server_error, "DTMF send failed: " + error.message());
    }
    return refuse(Status::not_found, "call is not active");
}

/// A call that ended while its request waited or was out has nothing left to act on; but a refusal that the far end
/// sent before its BYE is still the answer.
bool ended_first(const Result<void, sip::InDialogError>& done) {
    return !done && done.error().kind == sip::InDialogError::Kind::CallEnded;
}

Reply transfer_reply(const CallId& id, const Result<void, sip::InDialogError>& referred) {
    if (ended_first(referred)) {
        return no_op();
    }
    if (!referred) {
        return action_failed(Status::bad_gateway, "transfer request failed", id, Error(referred.error()));
    }
    api_logger.info("transfer accepted", {{"id", id}});
    return text(Status::accepted, "transferring");
}

/// Another user's line is as good as missing, also while it is still stopping.
Task<bool> is_foreign(Db db, AccountId id, Owner owner) {
    co_return (co_await db.get_account(id)).value_or(std::nullopt) &&
        !(co_await db.get_account_scoped(id, std::move(owner))).value_or(std::nullopt);
}

Task<std::unexpected<Refusal>> not_running(ApiState state, AccountId id) {
    if (co_await is_foreign(state.db, id, state.platform.platform_account_id())) {
        co_return refuse(Status::not_found, "account not found");
    }
    co_return refuse(Status::not_found, "no running account with that id — connect it first");
}

/// It was running a moment before, as the dial read its settings.
Task<std::unexpected<Refusal>> stopped_meanwhile(ApiState state, AccountId id) {
    if (co_await is_foreign(state.db, id, state.platform.platform_account_id())) {
        co_return refuse(Status::not_found, "account not found");
    }
    const std::string error = fmt::format("account {} is not running", id);
    api_logger.warn("dial failed", {{"account_id", id}, {"err", error}});
    co_return refuse(Status::internal_server_error, error);
}

} // namespace

Task<Reply> dial_handler(ApiState state, DialReq body) {
    AccountRuntime* runtime = state.sip.find_runtime(body.account_id);
    if (!runtime) {
        co_return co_await not_running(state, body.account_id);
    }
    CO_TRY_ASSIGN(sip::Uri target, destination_of(body.to, *runtime));
    CallSetup setup = co_await read_call_setup(state.db, std::nullopt,
                                               {"failed to read audio settings — dialing with defaults",
                                                "failed to read recording settings — dialing with default enabled"});
    // The line may have stopped while the settings were read.
    runtime = state.sip.find_runtime(body.account_id);
    if (!runtime) {
        co_return co_await stopped_meanwhile(state, body.account_id);
    }
    const CallId id = runtime->dial(std::move(target), std::move(setup));
    api_logger.info("outbound dial accepted", {{"id", id}, {"account_id", body.account_id}});
    co_return json(Json::object({{"id", id}}));
}

Task<Reply> answer_handler(ApiState state, CallId id) {
    CallSetup setup = co_await read_call_setup(state.db, id,
                                               {"failed to read audio settings — answering with defaults",
                                                "failed to read recording settings — defaulting to enabled"});
    const auto call = state.sip.find_call(id);
    Result<> answered = no_pending_invite(id);
    if (call) {
        answered = co_await call->answer(std::move(setup));
    }
    if (!answered) {
        co_return action_failed(Status::internal_server_error, "answer failed", id, answered.error());
    }
    api_logger.info("answered call", {{"id", id}});
    co_return text(Status::accepted, "answered");
}

Task<Reply> reject_handler(ApiState state, CallId id) {
    const auto call = state.sip.find_call(id);
    Result<> rejected = no_pending_invite(id);
    if (call) {
        rejected = co_await call->reject();
    }
    if (!rejected) {
        co_return action_failed(Status::not_found, "reject failed", id, rejected.error());
    }
    api_logger.info("rejected call", {{"id", id}});
    co_return text(Status::accepted, "rejected");
}

Task<Reply> hangup_handler(ApiState state, CallId id) {
    const auto call = state.sip.find_call(id);
    if (!call || call->is_ending()) {
        co_return no_op();
    }
    if (const auto hung_up = co_await call->hang_up(); !hung_up) {
        co_return action_failed(Status::internal_server_error, "hangup failed", id, hung_up.error());
    }
    api_logger.info("hung up call", {{"id", id}});
    co_return text(Status::accepted, "hung up");
}

Task<Reply> mute_handler(ApiState state, CallId id, MuteReq body) {
    const auto call = active_call(state, id);
    if (!call) {
        co_return no_op();
    }
    call->set_muted(body.muted);
    api_logger.info("set call mute", {{"id", id}, {"muted", body.muted}});
    co_return text(Status::accepted, body.muted ? "muted" : "unmuted");
}

Task<Reply> hold_handler(ApiState state, CallId id, HoldReq body) {
    const auto call = active_call(state, id);
    if (!call) {
        co_return no_op();
    }
    const auto done = co_await call->set_held(body.held);
    if (ended_first(done)) {
        co_return no_op();
    }
    if (!done) {
        api_logger.warn("hold request failed", {{"id", id}, {"held", body.held}, {"err", done.error().message()}});
        co_return refuse(Status::bad_gateway, done.error().message());
    }
    api_logger.info("set call hold", {{"id", id}, {"held", body.held}});
    co_return text(Status::accepted, body.held ? "held" : "resumed");
}

Task<Reply> dtmf_handler(ApiState state, CallId id, DtmfBody body) {
    CO_TRY_ASSIGN(const sip::DtmfDigit digit, parse_digit(body.digit));
    const auto call = active_call(state, id);
    if (!call) {
        co_return refuse_digit(id, {sip::InDialogError::Kind::CallNotActive});
    }
    // A key that the call's end kept from the far end was not delivered.
    const auto transport = co_await call->send_dtmf(digit);
    if (!transport) {
        co_return refuse_digit(id, transport.error());
    }
    api_logger.info("DTMF sent", {{"id", id}, {"c", digit.key()}, {"transport", diagnostic(*transport)}});
    co_return no_content();
}

Task<Reply> transfer_handler(ApiState state, CallId id, TransferReq body) {
    const auto call = active_call(state, id);
    if (body.mode == TransferMode::Attended) {
        if (!body.with) {
            co_return refuse(Status::bad_request, "attended transfer requires `with`");
        }
        // Its REFER would ask the far end to replace the very dialog that carries it.
        if (*body.with == id) {
            co_return refuse(Status::bad_request, "attended transfer `with` must be another call");
        }
        const auto consultation = active_call(state, *body.with);
        if (!call || !consultation) {
            co_return no_op();
        }
        co_return transfer_reply(id, co_await call->transfer_to(consultation));
    }
    const AccountRuntime* runtime = call ? state.sip.find_runtime(call->account_id()) : nullptr;
    if (!runtime) {
        co_return no_op();
    }
    CO_TRY_ASSIGN(sip::Uri target, destination_of(body.to, *runtime));
    co_return transfer_reply(id, co_await call->transfer_to(std::move(target)));
}

} // namespace tarnvel::daemon
