/*
 * Checks the path from a published event to stored rows: the log entry made from an event, the
 * reducer that folds a call's events into one row, and the followers that write both in the
 * background. The first two are tested as plain functions, without a database. The database tests
 * publish on the bus and mostly call an operation straight away, so they depend on that operation
 * letting earlier events be stored first. The last test runs the periodic sweep of the event log.
 */
#include "base/async/wait.h"
#include "base/testing/log_capture.h"
#include "daemon/db/calls_reducer.h"
#include "daemon/db/log_entry.h"
#include "daemon/db/tests/fixture.h"

namespace tarnvel::daemon {
namespace {

using namespace event;
using enum CallEndReason;

const CallId call = Uuid::random();
const AccountId line = Uuid::random();
const Timestamp ten = *parse_rfc3339("2025-03-01T10:00:00Z");
// Owned by ada, which is why the database tests below read as her.
const IncomingCall ringing{call, line, "ada", "alice", false, ten};

CallStateChanged active(Duration after) {
    return {call, CallState::Active, ten + after};
}

// The end lies 60 s after the ring, so a call answered after 250 ms lasts 59750 ms.
CallStateChanged ended(std::optional<CallEndReason> reason, std::optional<std::string> error = {}) {
    return {call, CallState::Ended, ten + 60s, reason, std::move(error)};
}

CallFlowStep step(FlowStepDetail detail) {
    return {call, line, "f", "hello", "greeting", std::move(detail)};
}

TEST(LogEntry, SaysWhatHappened) {
    // Without a reason the error text is dropped, as in `ended({}, "ignored")`. Failed and lost
    // calls, failed accounts and failed downloads are logged as errors.
    const std::pair<BusEvent, std::string_view> cases[] = {
        {ringing, "info line call Incoming call from alice"},
        {OutgoingCall{call, line, {}, "bob"}, "info line call Calling bob"},
        {active(0s), "info - call call state → active"},
        {ended({}, "ignored"), "info - call Call ended"},
        {ended(HangupRemote), "info - call Call ended (caller hung up)"},
        {ended(Failed, "timeout"), "error - call Call ended (failed): timeout"},
        {ended(ConnectionLost), "error - call Call ended (connection lost)"},
        {CallRejected{call, line, 486}, "info line call Call rejected (486)"},
        {CallFlowAnswered{call, line, "f", "Night"}, "info line call Answered by “Night”"},
        {step(flow_step::Spoke{}), "info line call Played “hello”"},
        {step(flow_step::MessageRecorded{12}), "info line call Caller left a message (12s)"},
        {AccountStateChanged{line, AccountState::Failed}, "error line - Failed"},
        {AccountStateChanged{line, AccountState::Registered}, "info line - Registered"},
        {AsrModelDownloadFinished{AsrPreset::En, false, "full"}, "error - - ASR model download failed (English): full"},
        {DtmfSent{call, "5", DtmfMethod::Info}, "info - call Pressed 5 (via SIP INFO)"},
    };
    for (const auto& [event, expected] : cases) {
        const LogEntry entry = must(log_entry(event));
        // Prints the known ids as words, since they are random; a missing or different id shows as
        // `-`.
        EXPECT_EQ(fmt::format("{} {} {} {}", entry.level, entry.account_id == line ? "line" : "-",
                              entry.call_id == call ? "call" : "-", entry.summary),
                  expected);
    }
}

TEST(CallsReducer, FoldsACallIntoItsRow) {
    const CallTransferProgress transferred{call, TransferState::Completed, "first"};
    // Where events disagree, the table fixes which one counts. Answered at 1 s and again at 50 s,
    // the call lasts 60 - 50 = 10 s; answered at 61 s, after its end, it has no duration. The last
    // codec wins, but the first transfer target stays. A message left is not undone by a later
    // ring, nor a transfer by a later failure. A new `OutgoingCall` with the same id starts the
    // row afresh, so the answer before it is forgotten.
    const std::pair<std::vector<BusEvent>, std::string_view> cases[] = {
        {{active(250ms), ended(HangupRemote)},
         R"({"direction":"inbound","answer_at":"2025-03-01T10:00:00.25Z","duration_ms":59750,"disposition":"answered"})"},
        {{ended(Missed)}, R"({"answer_at":null,"duration_ms":null,"disposition":"missed"})"},
        {{ended(HangupLocal)}, R"({"disposition":"rejected","end_reason":"hangup_local"})"},
        {{active(1s), active(50s), ended(HangupLocal)}, R"({"duration_ms":10000,"disposition":"answered"})"},
        {{active(61s), ended(ConnectionLost)}, R"({"duration_ms":null,"disposition":"answered"})"},
        {{ended(Failed, "timeout")}, R"({"disposition":"failed","error":"timeout"})"},
        {{CallAudioStarted{call, CodecKind::Opus}, CallAudioStarted{call, CodecKind::Pcmu}, ended(Failed)},
         R"({"codec":"pcmu"})"},
        {{CallFlowAnswered{call, line, "f", "Night"}, step(flow_step::MessageRecorded{}), step(flow_step::Ring{false}),
          ended(HangupRemote)},
         R"({"flow_id":"f","flow_name":"Night","flow_outcome":"message_left"})"},
        {{transferred, step(flow_step::Transferred{"second"}), CallTransferProgress{call, TransferState::Failed},
          ended(TransferredLocal)},
         R"({"transfer_target":"first","flow_outcome":"transferred"})"},
        {{active(1s), OutgoingCall{call, line, {}, "bob"}, ended(CancelledLocal)},
         R"({"direction":"outbound","party":"bob","answer_at":null,"owner_account_id":null,"disposition":"cancelled"})"},
    };
    for (const auto& [events, fields] : cases) {
        CallsReducer reducer;
        std::optional<CallRecord> row = reducer.apply(ringing);
        for (const BusEvent& event : events) {
            EXPECT_TRUE(CallsReducer::wants(event));
            // Only the row returned by the last event is examined.
            row = reducer.apply(event);
        }
        const Json found = must(row);
        const Json expected = must(Json::parse(fields));
        // Goes over the expected keys only, so each case names just the fields it is about.
        for (const auto& [key, value] : *expected.as_object()) {
            EXPECT_EQ(found[key].dump(), value.dump()) << key << " of " << fields;
        }
    }
}

TEST(CallsReducer, AnEndWithoutAReasonForgetsTheCall) {
    CallsReducer reducer;
    reducer.apply(ringing);
    // No row results, and the second end shows that the call is gone from the reducer as well:
    // even a proper reason yields nothing.
    EXPECT_FALSE(reducer.apply(ended({})));
    EXPECT_FALSE(reducer.apply(ended(Missed)));
}

DB_TEST(Followers, ARecordingFindsTheRowOfACallThatHasJustEnded) {
    // Carries an explicit time, so the stored time can be compared with it.
    const DtmfSent key{call, "5", DtmfMethod::Info, utc_now()};
    for (const BusEvent& event : std::vector<BusEvent>{
             ringing, CallMuteChanged{call, true}, key, TranscriptPartial{.call_id = call},
             TranscriptFinal{call, TranscriptChannel::Remote, 1200, 3400, "hello"}, ended(HangupRemote)}) {
        bus.publish(event);
    }
    // Nothing waits for the events above; the insert itself has to come after the call row they
    // produce.
    must(co_await db->insert_recording({.call_id = call, .file_path = "/call.wav"}));

    EXPECT_EQ(must(co_await db->recording_path(call, "ada")), "/call.wav");
    EXPECT_EQ(Json(must(co_await db->list_transcripts(call, "ada"))).dump(),
              fmt::format(R"([{{"id":1,"call_id":"{}","channel":"remote","ts_ms":1200,"end_ms":3400,"text":"hello"}}])",
                          call));
    // Of the three kinds asked for, just the key press is in the log: muting leaves no entry, and
    // the final transcript goes to its own table.
    const auto keys = must(co_await db->query_events("ada", {.kinds = "dtmf_sent,call_mute_changed,transcript_final"}));
    CO_ASSERT(keys.size() == 1);
    EXPECT_EQ(keys[0].detail, event_json(key));
    EXPECT_EQ(keys[0].at, to_rfc3339(key.at));
    EXPECT_TRUE(db->calls_wake().consume() && db->recordings_wake().consume() && db->transcripts_wake().consume());
}

DB_TEST(Followers, ABurstYieldsEveryRowInOrderEvenAtShutdown) {
    constexpr int calls = 2'500;
    // Refuses a call row until the three logged events of that call are stored, so a full count of
    // calls proves the order.
    must(raw->run(
        "CREATE TRIGGER after_its_events BEFORE INSERT ON calls "
        "WHEN (SELECT COUNT(*) FROM events WHERE call_id = NEW.id) < 3 BEGIN SELECT RAISE(ABORT, 'early'); END"));
    // Publishes 10000 events without yielding, four per call. The transcript is not logged, hence
    // 3 * 2500 = 7500 rows in `events`.
    for (int i = 0; i < calls; ++i) {
        const CallId id = Uuid::random();
        bus.publish(IncomingCall{id, line});
        bus.publish(TranscriptFinal{.call_id = id});
        bus.publish(CallFlowStep{id, line});
        bus.publish(CallStateChanged{.id = id, .state = CallState::Ended, .reason = Missed});
    }
    co_await db->stop_followers();
    EXPECT_EQ(count("events"), 3 * calls);
    EXPECT_EQ(count("transcripts"), calls);
    EXPECT_EQ(count("calls"), calls);
    // Flushing after shutdown has to return as well, not wait for followers that have stopped.
    co_await db->flush();
}

DB_TEST(Followers, ACallThatHasJustEndedIsCountedAndClaimed) {
    const auto end_a_call = [&] {
        // The events name no owner, so the row is unclaimed.
        const CallId id = Uuid::random();
        bus.publish(IncomingCall{.id = id});
        bus.publish(CallStateChanged{.id = id, .state = CallState::Ended, .reason = Missed});
    };
    end_a_call();
    EXPECT_EQ(must(co_await db->count_unclaimed_calls()), 1);
    end_a_call();
    // Takes in the first call and the one ended just above, hence 2.
    EXPECT_EQ(must(co_await db->claim_unclaimed_calls("ada")), 2);
}

DB_TEST(Followers, AFailedWriteLosesOnlyItsOwnRow) {
    const testing::LogCapture log;
    // Blocks the event log alone; the call row must still be written. Both published events fail,
    // hence two messages.
    must(raw->run("CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    bus.publish(ringing);
    bus.publish(ended(Missed));
    EXPECT_TRUE(must(co_await db->get_call(call, "ada")));
    EXPECT_EQ(log.count("failed to persist event"), 2);
}

DB_TEST(Followers, RowsThatTheDatabaseRefusedForNowAreStoredLaterInTheirOrder) {
    const testing::LogCapture log;
    // Subscribed before the first write, so the notice awaited below cannot be missed.
    EventSubscription changes = bus.subscribe();
    // Takes SQLite's write lock on the second connection, so writes by the `Db` are refused until
    // the COMMIT.
    must(raw->run("BEGIN IMMEDIATE"));
    bus.publish(ringing);
    bus.publish(TranscriptFinal{call, TranscriptChannel::Remote, 1200, 3400, "hello"});
    bus.publish(ended(HangupRemote));
    // The caller gets an error, yet the recording is kept in line behind the refused rows and
    // stored later, as the end of the test shows.
    EXPECT_THAT(error_of(co_await db->insert_recording({.call_id = call, .file_path = "/call.wav"})),
                ::testing::HasSubstr("waiting behind"));
    EXPECT_EQ(log.count("failed to write call row"), 1);
    EXPECT_EQ(count("calls"), 0);

    must(raw->run("COMMIT"));
    // Passes over other events, among them those published above, until the recording is
    // announced. It was queued last, so the rows ahead of it are then in place.
    for (bool stored = false; !stored;) {
        const auto delivery = co_await changes.receive();
        CO_ASSERT(delivery);
        const auto* change = std::get_if<DataChanged>(delivery->event.get());
        stored = change && change->entity == DataEntity::Recordings;
    }
    EXPECT_EQ(must(co_await db->recording_path(call, "ada")), "/call.wav");
    EXPECT_THAT(must(co_await db->list_transcripts(call, "ada")), ::testing::SizeIs(1));
    // The ring and the end; the transcript has no log entry.
    EXPECT_EQ(count("events"), 2);
    EXPECT_EQ(log.count("stored the rows that the database had refused"), 1);
}

SIMULATED_TEST(RetentionSweeper, TheLogIsSweptEveryFiveMinutes) {
    const testing::TempDir dir;
    const EventBus bus;
    // There is no fixture here, so the test opens its own database and has to stop the followers
    // itself.
    const Db db = must(co_await Db::open_at(dir / "tarnvel.db", bus));
    co_await sleep_for(1s, {});
    // Already 31 days old when published, and published a second after opening, so only a later
    // sweep can remove it. The checks at 299 s and 301 s lie on either side of the 300 s mark.
    bus.publish(AccountStateChanged{line, AccountState::Stopped, utc_now() - std::chrono::days(31)});
    co_await sleep_for(298s, {});
    EXPECT_EQ(must(co_await db.query_events({}, {})).size(), 1);
    co_await sleep_for(2s, {});
    EXPECT_THAT(must(co_await db.query_events({}, {})), IsEmpty());
    co_await db.stop_followers();
}

} // namespace
} // namespace tarnvel::daemon
