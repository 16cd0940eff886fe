#pragma once

#include "daemon/api/account_filter.h"
#include "daemon/api/extract.h"

/// Calls to look at rather than act on: the finished ones with their transcripts, and those in progress.
namespace tarnvel::daemon {

/// The calls that are in scope and pass the filter, the latest to start first.
std::vector<LiveCall> live_calls_view(std::vector<LiveCall> calls, const Owner& owner, const AccountFilter& filter);

Task<Reply> list_calls_handler(ApiState state, Query<CallHistoryQuery> query);
Task<Reply> get_call_handler(ApiState state, CallId id);
Task<Reply> live_calls_handler(ApiState state, Query<AccountFilter> filter);
Task<Reply> transcript_handler(ApiState state, CallId id);

/// Calls made while signed out belong to nobody until a signed-in user claims them.
Task<Reply> unclaimed_calls_count_handler(ApiState state);
Task<Reply> claim_calls_handler(ApiState state);

/// Of every owner, with the recording files.
Task<Reply> clear_call_history_handler(ApiState state);

} // namespace tarnvel::daemon
