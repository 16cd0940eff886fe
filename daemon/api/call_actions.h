#pragma once

#include "daemon/api/reply.h"
#include "daemon/api/state.h"

/// What a client can do to a call. One that has just ended is no error for most of them: the client's view may lag
/// behind ours.
namespace tarnvel::daemon {

struct DialReq {
    std::string to;
    AccountId account_id;
};
BOOST_DESCRIBE_STRUCT(DialReq, (), (to, account_id))

struct MuteReq {
    bool muted;
};
BOOST_DESCRIBE_STRUCT(MuteReq, (), (muted))

struct HoldReq {
    bool held;
};
BOOST_DESCRIBE_STRUCT(HoldReq, (), (held))

struct DtmfBody {
    std::string digit;
};
BOOST_DESCRIBE_STRUCT(DtmfBody, (), (digit))

BOOST_DEFINE_ENUM_CLASS(TransferMode, Blind, Attended)

struct TransferReq {
    std::string to;
    TransferMode mode;
    /// The consultation call of an attended transfer.
    std::optional<CallId> with;
};
BOOST_DESCRIBE_STRUCT(TransferReq, (), (to, mode, with))

Task<Reply> dial_handler(ApiState state, DialReq body);
Task<Reply> answer_handler(ApiState state, CallId id);
Task<Reply> reject_handler(ApiState state, CallId id);
Task<Reply> hangup_handler(ApiState state, CallId id);
Task<Reply> mute_handler(ApiState state, CallId id, MuteReq body);
Task<Reply> hold_handler(ApiState state, CallId id, HoldReq body);
Task<Reply> dtmf_handler(ApiState state, CallId id, DtmfBody body);
Task<Reply> transfer_handler(ApiState state, CallId id, TransferReq body);

} // namespace tarnvel::daemon
