/*
 * Checks the stored call history: calls with their recordings and transcripts, their upload
 * stamps, the share state kept with a recording, and clearing. Finished calls are written directly
 * with `add_call` instead of through events, so their owners and times are under the test's
 * control. The second connection reads the stamps and damages a column.
 */
#include "daemon/db/tests/fixture.h"

namespace tarnvel::daemon {
namespace {

DB_TEST(History, UploadsSeeOnlyTheOwnersPendingRowsOldestFirst) {
    const CallId later = co_await add_call("ada", "2025-03-01T10:02:00Z");
    // This is 10:01 UTC, a minute before the other, although its text sorts after it; the order
    // must come from the instant.
    const CallId earlier = co_await add_call("ada", "2025-03-01T11:01:00+01:00");
    const CallId unclaimed = co_await add_call(std::nullopt);
    const CallId foreign = co_await add_call("bob");
    // The rows that ada must not see go in first, so a limit of 1 would run into them if they were
    // not filtered out.
    for (const CallId call : {unclaimed, foreign, earlier, later}) {
        must(co_await db->insert_recording({.id = Uuid::random(), .call_id = call, .created_at = utc_now()}));
        must(co_await db->insert_transcript_final(call, TranscriptChannel::Local, 0, 1, ""));
    }
    const auto calls = must(co_await db->list_unsynced_calls("ada", 10));
    const auto recordings = must(co_await db->list_unsynced_recordings("ada", 1));
    const auto lines = must(co_await db->list_unsynced_transcripts("ada", 1));
    EXPECT_THAT(each(calls, &CallRecord::id), ElementsAre(earlier, later));
    EXPECT_THAT(each(recordings, &UnsyncedRecording::call_id), ElementsAre(earlier));
    EXPECT_THAT(each(lines, &TranscriptSegment::call_id), ElementsAre(earlier));

    must(co_await db->mark_calls_synced({earlier}));
    must(co_await db->mark_recordings_synced(each(recordings, &UnsyncedRecording::id)));
    must(co_await db->mark_transcripts_synced(each(lines, &TranscriptSegment::id)));
    EXPECT_THAT(each(must(co_await db->list_unsynced_calls("ada", 10)), &CallRecord::id), ElementsAre(later));
    EXPECT_THAT(each(must(co_await db->list_unsynced_recordings("ada", 10)), &UnsyncedRecording::call_id),
                ElementsAre(later));
    EXPECT_THAT(each(must(co_await db->list_unsynced_transcripts("ada", 10)), &TranscriptSegment::call_id),
                ElementsAre(later));

    // Marking again keeps the first stamp, and an empty list is accepted and stamps nothing.
    const auto stamps = texts("SELECT synced_at FROM calls WHERE synced_at IS NOT NULL");
    must(co_await db->mark_calls_synced({earlier}));
    must(co_await db->mark_calls_synced({}));
    EXPECT_EQ(texts("SELECT synced_at FROM calls WHERE synced_at IS NOT NULL"), stamps);
}

DB_TEST(History, ARewrittenCallKeepsItsRecordingAndIsUploadedAgain) {
    const CallId id = co_await add_call("ada");
    must(co_await db->insert_recording({.call_id = id, .size_bytes = 44}));
    must(co_await db->mark_calls_synced({id}));
    CallRecord call = must(must(co_await db->get_call(id, "ada")));
    // The byte `\xff` is never valid in UTF-8; it comes back as the replacement character U+FFFD.
    call.party = "not \xff UTF-8";
    must(co_await db->write_call_row(call));

    call = must(must(co_await db->get_call(id, "ada")));
    EXPECT_EQ(call.party, "not \uFFFD UTF-8");
    // Rewriting the call keeps the recording but drops the upload stamp, which makes the row
    // pending again.
    EXPECT_EQ(must(call.recording).size_bytes, 44);
    EXPECT_FALSE(call.synced_at);
}

DB_TEST(History, TheShareMirrorIsSetAndCleared) {
    const CallId id = co_await add_call("ada");
    // Without a recording there is no share state; an existing recording has one even before it is
    // shared.
    EXPECT_FALSE(must(co_await db->recording_share_state(id)));
    must(co_await db->insert_recording({.call_id = id}));
    // Kept for the end of the test, where clearing has to restore this exact state.
    const Json unshared = must(must(co_await db->recording_share_state(id)));

    const ShareOptions options{{{"b@x.test", "a@x.test"}}, "partial", true, false, std::nullopt, false, true};
    must(co_await db->set_recording_share(id, {"restricted", "secret", "https://x.test/s", "then", options}));
    auto state = must(must(co_await db->recording_share_state(id)));
    EXPECT_EQ(Json(state.options), Json(options));
    EXPECT_EQ(state.share_url, "https://x.test/s");
    EXPECT_EQ(state.owner_account_id, "ada");
    EXPECT_EQ(must(must(co_await db->get_call(id, "ada"))).share_visibility, "restricted");

    // Valid JSON but no list of texts: the addresses read as absent and the rest of the state
    // still loads.
    must(raw->run("UPDATE artifacts SET share_invited_emails = '[1]'"));
    EXPECT_FALSE(must(must(co_await db->recording_share_state(id))).options.invited_emails);

    must(co_await db->clear_recording_share(id));
    EXPECT_EQ(Json(must(must(co_await db->recording_share_state(id)))), unshared);
    // The recording's row survives the clearing, with its share token emptied.
    EXPECT_EQ(count("artifacts WHERE share_token IS NULL"), 1);
}

DB_TEST(History, ClearingSparesOnlyTheTranscriptsOfCallsInProgress) {
    const CallId live = Uuid::random();
    const CallId just_ended = co_await add_call("ada");
    const CallId lost_in_a_crash = Uuid::random();
    for (const CallId call : {live, just_ended, lost_in_a_crash}) {
        bus.publish(event::TranscriptFinal{.call_id = call});
    }
    // The list names calls in progress, but `just_ended` already has its row, so its transcript
    // goes. `lost_in_a_crash` has neither a row nor a place in the list and goes too, which makes
    // 2. `live` has no row yet and is listed, so its transcript stays.
    EXPECT_EQ(must(co_await db->clear_call_history({live, just_ended})).transcripts, 2);
    EXPECT_THAT(texts("SELECT call_id FROM transcripts"), ElementsAre(live.to_string()));
}

} // namespace
} // namespace tarnvel::daemon
