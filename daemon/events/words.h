#pragma once

#include "base/json/codec.h"
#include "base/uuid.h"
#include "flow/trace.h"

/// The words that events, stored rows and API answers have in common.
namespace tarnvel::daemon {

using CallId = Uuid;
using AccountId = Uuid;
/// The platform account that something belongs to; nothing for what was made while signed out.
using Owner = std::optional<std::string>;

using flow::FlowActivity;
using flow::FlowOutcome;

BOOST_DEFINE_ENUM_CLASS(CallDirection, Inbound, Outbound)
BOOST_DEFINE_ENUM_CLASS(CallState, Ringing, Active, Ended)
BOOST_DEFINE_ENUM_CLASS(CallEndReason, HangupLocal, HangupRemote, RejectedLocal, RejectedRemote, Missed, CancelledLocal,
                        TransferredLocal, ConnectionLost, Failed)
BOOST_DEFINE_ENUM_CLASS(TransferState, Referred, Completed, Failed)
BOOST_DEFINE_ENUM_CLASS(AccountState, Connecting, Registered, Failed, Stopped)
BOOST_DEFINE_ENUM_CLASS(CodecKind, Opus, Pcmu, Pcma)
BOOST_DEFINE_ENUM_CLASS(TranscriptChannel, Local, Remote)
BOOST_DEFINE_ENUM_CLASS(AsrPreset, BilingualZhEn, En, Zh, ParaformerZhEn)
BOOST_DEFINE_ENUM_CLASS(DtmfMethod, Rfc4733, Info)
BOOST_DEFINE_ENUM_CLASS(DataEntity, Accounts, PlatformSession, AudioSettings, RecordingSettings, Recordings,
                        TelemetrySettings, AsrSettings, AsrModel, CloudSyncSettings, AutomationSettings, Calls, Flows)

} // namespace tarnvel::daemon
