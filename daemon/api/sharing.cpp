/*
 * Shows, creates and revokes the share of a call's recording. The platform holds the share, and
 * the local database keeps a mirror of it. A change is checked against the local state first, then
 * made on the platform, and only after that mirrored and announced on the bus, so a platform
 * failure leaves the mirror as it was. Reading prefers the platform's state and falls back to the
 * mirror. Failures to write the mirror are logged and do not change the answer.
 */
#include "daemon/api/sharing.h"

#include "platform-client/sharing.h"

namespace tarnvel::daemon {
namespace {

using platform::PartyMasking;
using platform::ShareVisibility;

struct ShareLink : ShareAudience {
    std::optional<std::string> share_url;
    std::optional<std::string> shared_at;
};
BOOST_DESCRIBE_STRUCT(ShareLink, (ShareAudience), (share_url, shared_at))

/// A share as clients see it, which is without its token.
struct ShareView : ShareLink, ShareOptions {
    // Leaves absent options out of the JSON.
    static constexpr JsonRules json_rules{.omit_absent = true};
};
BOOST_DESCRIBE_STRUCT(ShareView, (ShareLink, ShareOptions), ())

struct ShareStateView : ShareView {
    // Together these flags let a client tell why sharing would be refused: `share_handler` wants a
    // signed-in user, no other owner, cloud sync turned on and a finished upload.
    bool signed_in;
    bool data_owned;
    bool cloud_sync_on;
    bool uploaded;
};
BOOST_DESCRIBE_STRUCT(ShareStateView, (ShareView), (signed_in, data_owned, cloud_sync_on, uploaded))

ShareView share_view(std::string_view visibility, std::optional<std::string> url, std::optional<std::string> shared_at,
                     ShareOptions options) {
    // The braces follow the order of the bases: the innermost fill `ShareAudience`, the next
    // `ShareLink`, and the options come last. Reordering the bases would break this.
    return {{{std::string(visibility)}, std::move(url), std::move(shared_at)}, std::move(options)};
}

std::unexpected<Refusal> no_recording() {
    return refuse(Status::not_found, "no recording for this call");
}

// A recording without an owner belongs to nobody else. One with an owner counts as another's when
// `user` is empty, so `mirrored_share` hides its link from a signed-out caller.
bool belongs_to_another(const RecordingShareState& recording, const Owner& user) {
    return recording.owner_account_id && recording.owner_account_id != user;
}

// Looks the recording up by call alone. Ownership is not checked here, so each handler has to do
// that itself before it shows or changes anything.
Task<Result<RecordingShareState, Refusal>> find_recording(Db db, CallId id) {
    CO_TRY_ASSIGN(auto recording,
                  or_500(co_await db.recording_share_state(id), "recording_share_state failed", {{"id", id}}));
    if (!recording) {
        co_return no_recording();
    }
    co_return std::move(*recording);
}

/// Another user's recording is as good as missing. With nobody signed in, it may yet turn out to be the caller's.
Result<void, Refusal> check_owner(const ApiState& state, const RecordingShareState& recording) {
    // An empty user passes, and `client_to_change` then answers with a request to sign in instead
    // of a 404.
    if (const Owner user = state.platform.platform_account_id(); user && belongs_to_another(recording, user)) {
        return no_recording();
    }
    return {};
}

// Ownership comes before the sign-in, so another user's recording gives the same 404 as a missing
// one. `purpose` completes the sentence "sign in to your Tarnvel account to ...".
Result<platform::PlatformClient, Refusal> client_to_change(const ApiState& state, const RecordingShareState& recording,
                                                           std::string_view purpose) {
    TRY(check_owner(state, recording));
    const auto signed_in = state.platform.signed_in_client();
    if (!signed_in) {
        return refuse(Status::conflict, fmt::format("sign in to your Tarnvel account to {}", purpose));
    }
    return signed_in->client;
}

/// What the platform says holds over what was asked for.
ShareOptions merged(ShareOptions asked, const platform::ShareControls& answered) {
    // Tests whether a value is present, not whether it is true: an answered false wins over an
    // asked true, and only an absent answer lets the asked value through.
    const auto prefer = [](std::optional<bool> first, std::optional<bool> second) { return first ? first : second; };
    // The invited addresses are taken from the request side alone.
    return {.invited_emails = std::move(asked.invited_emails),
            .party_masking =
                answered.party_masking ? std::string(to_text(*answered.party_masking)) : asked.party_masking,
            .show_transcript = prefer(answered.show_transcript, asked.show_transcript),
            .show_audio = prefer(answered.show_audio, asked.show_audio),
            .allow_download = prefer(answered.allow_download, asked.allow_download),
            .default_mute_local = prefer(answered.default_mute_local, asked.default_mute_local),
            .default_mute_remote = prefer(answered.default_mute_remote, asked.default_mute_remote)};
}

/// The platform has had its say, so a mirror that cannot follow fails nothing.
void note_mirror_failure(const Result<>& written, std::string_view warning, CallId id) {
    if (!written) {
        api_logger.warn(warning, {{"id", id}, {"err", written.error().chain()}});
    }
}

void log_platform_failure(const platform::PlatformClientError& error, std::string_view warning, CallId id) {
    api_logger.warn(warning, {{"id", id}, {"err", error.diagnostic()}});
}

/// Brings the mirror up to date on the way.
Task<ShareView> adopt_platform_share(Db db, CallId id, platform::ShareStateResponse share) {
    const std::string visibility(to_text(share.visibility));
    const ShareOptions options = merged({.invited_emails = share.invited_emails}, share);
    Result<> written;
    // A private share clears the mirror. Any other is written only when token, link and date are
    // all there. If one is missing, the mirror stays as it is, `written` keeps its initial success
    // and nothing is logged, while the client still sees the platform's answer.
    if (share.visibility == ShareVisibility::Private) {
        written = co_await db.clear_recording_share(id);
    } else if (share.token && share.share_url && share.shared_at) {
        written = co_await db.set_recording_share(
            id, {visibility, *share.token, *share.share_url, *share.shared_at, options});
    }
    note_mirror_failure(written, "share-state cache refresh failed", id);
    co_return share_view(visibility, share.share_url, share.shared_at, options);
}

ShareView mirrored_share(const RecordingShareState& recording, const Owner& user) {
    // Whoever has the link can listen, so it is shown to its owner alone.
    const RecordingShareState shown = belongs_to_another(recording, user) ? RecordingShareState{} : recording;
    return share_view(shown.visibility.value_or("private"), shown.share_url, shown.shared_at, shown.options);
}

// Refuses "private" just like an unknown word, because a share is ended through `unshare_handler`
// and not by sharing again.
Result<ShareVisibility, Refusal> read_visibility(const std::string& given) {
    const auto visibility = from_text<ShareVisibility>(given);
    if (!visibility || visibility == ShareVisibility::Private) {
        return refuse(Status::bad_request, fmt::format("visibility must be 'restricted' or 'public', got '{}'", given));
    }
    return *visibility;
}

Result<platform::ShareRecordingRequest, Refusal> share_request(std::string source_id, ShareVisibility visibility,
                                                               const ShareReq& body) {
    const auto masking = from_text<PartyMasking>(body.party_masking.value_or(""));
    // Only a masking that was given and is unknown is refused. An absent one passes and leaves the
    // field of the request unset.
    if (body.party_masking && !masking) {
        return refuse(Status::bad_request,
                      fmt::format("party_masking must be 'full', 'partial', or 'none', got '{}'", *body.party_masking));
    }
    return platform::ShareRecordingRequest{.recording_source_id = std::move(source_id),
                                           .visibility = visibility,
                                           .invited_emails = body.invited_emails,
                                           .party_masking = masking,
                                           .show_transcript = body.show_transcript,
                                           .show_audio = body.show_audio,
                                           .allow_download = body.allow_download,
                                           .default_mute_local = body.default_mute_local,
                                           .default_mute_remote = body.default_mute_remote,
                                           .expires_at = body.expires_at};
}

// Ownership is checked first, so that the conflicts about upload and cloud sync are not told about
// another user's recording.
Task<Result<void, Refusal>> check_shareable(ApiState state, RecordingShareState recording, CallId id) {
    CO_TRY(check_owner(state, recording));
    if (!recording.uploaded) {
        co_return refuse(Status::conflict, "recording hasn't finished uploading yet");
    }
    CO_TRY_ASSIGN(const auto cloud_sync,
                  or_500(co_await state.db.get_cloud_sync_settings(), "get_cloud_sync_settings failed", {{"id", id}}));
    if (!cloud_sync.enabled) {
        co_return refuse(Status::conflict, "turn on cloud sync to share recordings");
    }
    co_return success;
}

void publish_share_changed(const EventBus& bus) {
    bus.publish_change(DataEntity::Recordings);
    bus.publish_change(DataEntity::Calls);
}

} // namespace

Task<Reply> get_share_handler(ApiState state, CallId id, StopToken stop) {
    CO_TRY_ASSIGN(const auto recording, co_await find_recording(state.db, id));
    const Owner user = state.platform.platform_account_id();
    // The call is not in the signed-in user's history either.
    if (user && !recording.owner_account_id) {
        co_return no_recording();
    }
    // Not passed on when it fails: the settings only feed a flag, which then reads as off.
    const auto cloud_sync = co_await state.db.get_cloud_sync_settings();
    const auto signed_in = state.platform.signed_in_client();
    const bool data_owned = signed_in && signed_in->owner == recording.owner_account_id;

    ShareView share = mirrored_share(recording, user);
    // The platform is asked only about an uploaded recording of the signed-in owner. In the other
    // cases the mirror is the answer.
    if (data_owned && recording.uploaded) {
        if (const auto current =
                co_await platform::get_recording_share(signed_in->client, recording.artifact_id, stop)) {
            share = co_await adopt_platform_share(state.db, id, *current);
        } else {
            log_platform_failure(current.error(), "get_recording_share failed; using local mirror", id);
        }
    }
    co_return json(
        ShareStateView{share, user.has_value(), data_owned, cloud_sync && cloud_sync->enabled, recording.uploaded});
}

Task<Reply> share_handler(ApiState state, CallId id, ShareReq body, StopToken stop) {
    // Checked before the database is read, so a bad word gives 400 even for a call without a
    // recording.
    CO_TRY_ASSIGN(const ShareVisibility visibility, read_visibility(body.visibility));
    CO_TRY_ASSIGN(const auto recording, co_await find_recording(state.db, id));
    CO_TRY(co_await check_shareable(state, recording, id));
    CO_TRY_ASSIGN(const auto client, client_to_change(state, recording, "share recordings"));
    // Invitations mean nothing for a public share, and an empty list is treated like none.
    // Clearing them in the body keeps them out of both the platform's request and the mirror,
    // which are each built from it.
    if (visibility == ShareVisibility::Public || (body.invited_emails && body.invited_emails->empty())) {
        body.invited_emails.reset();
    }
    CO_TRY_ASSIGN(const auto request, share_request(recording.artifact_id, visibility, body));

    const auto shared = co_await platform::share_recording(client, request, stop);
    if (!shared) {
        // The log gets the diagnostic, the client only a fixed sentence with status 502.
        log_platform_failure(shared.error(), "share_recording failed on the platform", id);
        co_return refuse(Status::bad_gateway, "couldn't reach Tarnvel to share this recording");
    }
    // `body.visibility` can be stored as given, since `read_visibility` has accepted it. The cast
    // picks the options out of the body for `merged`.
    RecordingShare share{body.visibility, shared->token, shared->share_url, shared->shared_at,
                         merged(static_cast<const ShareOptions&>(body), *shared)};
    note_mirror_failure(co_await state.db.set_recording_share(id, share), "set_recording_share mirror write failed",
                        id);
    // Follows the mirror write, so that a client which reloads on the event can find the new
    // share.
    publish_share_changed(state.bus);

    // The answer leaves the invited addresses out. This has to come after the write above, or the
    // mirror would lose them too.
    share.options.invited_emails.reset();
    co_return json(share_view(share.visibility, share.share_url, share.shared_at, share.options));
}

Task<Reply> unshare_handler(ApiState state, CallId id, StopToken stop) {
    CO_TRY_ASSIGN(const auto recording, co_await find_recording(state.db, id));
    // Unlike sharing, this asks for neither a finished upload nor cloud sync, so a share can still
    // be revoked after cloud sync was turned off.
    CO_TRY_ASSIGN(const auto client, client_to_change(state, recording, "manage sharing"));
    // The mirror is cleared only once the platform has revoked the share. Clearing it first would
    // show a recording as private while its link might still work.
    if (const auto revoked = co_await platform::revoke_recording_share(client, recording.artifact_id, stop); !revoked) {
        log_platform_failure(revoked.error(), "revoke_recording_share failed on the platform", id);
        co_return refuse(Status::bad_gateway, "couldn't reach Tarnvel to stop sharing");
    }
    note_mirror_failure(co_await state.db.clear_recording_share(id), "clear_recording_share mirror write failed", id);
    publish_share_changed(state.bus);
    co_return json(Json::object({{"deleted", true}}));
}

} // namespace tarnvel::daemon
