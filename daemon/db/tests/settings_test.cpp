/*
 * Checks that settings are seeded, stored, reset and read back from damaged rows, and that flow
 * definitions are written, listed and pruned by owner. Most expected values are compact JSON text,
 * so a renamed or reordered field fails too. Rows the setters would not write are made through
 * `raw`.
 */
#include "base/testing/log_capture.h"
#include "daemon/db/tests/fixture.h"

namespace tarnvel::daemon {
namespace {

// Reads the settings one after another into an array whose order the expected strings rely on. A
// line's flow settings need its id and are read separately.
Task<std::string> all_settings(Db db) {
    co_return Json::array({must(co_await db.get_audio_settings()), must(co_await db.get_recording_settings()),
                           must(co_await db.get_telemetry_settings()), must(co_await db.get_cloud_sync_settings()),
                           must(co_await db.get_automation_settings()), must(co_await db.get_asr_settings())})
        .dump();
}

DB_TEST(Settings, AreSeededStoredAndReset) {
    const std::string seeds = co_await all_settings(*db);
    EXPECT_EQ(seeds, R"([{"input_id":null,"output_id":null,"dtmf_sidetone":true},{"enabled":true},)"
                     R"({"user_enabled":true},{"enabled":true},{"enabled":false},)"
                     R"({"enabled":false,"preset":"bilingual_zh_en","model_overrides":{}}])");

    // Each value differs from its seed, so a setter that stored nothing would show. The empty
    // input id has to come back as "" and not as null.
    must(co_await db->set_audio_settings({"", "hw:1", false}));
    must(co_await db->set_recording_settings({false}));
    must(co_await db->set_telemetry_settings({false}));
    must(co_await db->set_cloud_sync_settings({false}));
    must(co_await db->set_automation_settings({true}));
    must(co_await db->set_asr_settings({true, AsrPreset::Zh, {{AsrPreset::Zh, "/z"}, {AsrPreset::En, "/e"}}}));
    EXPECT_EQ(co_await all_settings(*db),
              R"([{"input_id":"","output_id":"hw:1","dtmf_sidetone":false},{"enabled":false},)"
              R"({"user_enabled":false},{"enabled":false},{"enabled":true},)"
              R"({"enabled":true,"preset":"zh","model_overrides":{"en":"/e","zh":"/z"}}])");

    const AccountId line = Uuid::random();
    EXPECT_FALSE(must(co_await db->get_line_flow_settings(line.to_string())).enabled);
    must(co_await db->set_line_flow_settings(line.to_string(), {false, "old"}));
    must(co_await db->set_line_flow_settings(line.to_string(), {true, "new"}));
    must(co_await db->upsert_flow_definition({"new", "ada", "Desk", 2, "{}"}));
    must(co_await db->upsert_account({{.id = line}}, "ada"));
    const CallId call = co_await add_call("ada");
    must(co_await db->insert_recording({.call_id = call}));
    // Nothing here waits for these two to be stored, yet the reset is expected to count one
    // transcript and one event, so it has to take in what was published before it.
    bus.publish(event::TranscriptFinal{.call_id = call});
    bus.publish(event::CallAnswered{call, line});

    EXPECT_EQ(Json(must(co_await db->factory_reset())).dump(),
              R"({"accounts":1,"events":1,"calls":1,"artifacts":1,"transcripts":1,"flow_definitions":1,)"
              R"("flow_line_settings":1})");
    // The reset does not quite restore the seeds: the device ids return to null, but the sidetone
    // ends up off.
    EXPECT_EQ(co_await all_settings(*db), replace_all(seeds, "sidetone\":true", "sidetone\":false"));
    EXPECT_EQ(Json(must(co_await db->get_line_flow_settings(line.to_string()))).dump(),
              R"({"enabled":false,"active_flow_id":null})");
    EXPECT_EQ(must(co_await db->get_flow_definition("new")), std::nullopt);
}

DB_TEST(Settings, SurviveDamagedRows) {
    must(raw->run_script("DELETE FROM telemetry_settings; UPDATE recording_settings SET enabled = 'yes';"
                         "UPDATE asr_settings SET enabled = 2, preset = 'EN', model_overrides_json = '{\"en\":1}';"));
    // Without its row the read fails, and the next write has to put the row back rather than
    // update nothing.
    EXPECT_EQ(error_of(co_await db->get_telemetry_settings()), "Query returned no rows");
    must(co_await db->set_telemetry_settings({false}));
    EXPECT_FALSE(must(co_await db->get_telemetry_settings()).user_enabled);
    EXPECT_EQ(error_of(co_await db->get_recording_settings()), "Invalid column type Text at index: 0, name: enabled");

    const testing::LogCapture log;
    // The byte 0xff cannot occur in UTF-8. The refused write must leave the row alone, as the read
    // below still finds the damaged values.
    EXPECT_EQ(error_of(co_await db->set_asr_settings({.model_overrides = {{AsrPreset::En, "\xff"}}})),
              "path contains invalid UTF-8 characters");
    // Each damaged field is handled by itself: 2 reads as true, 'EN' is no known preset because
    // case counts, and the number 1 is no path, which empties the overrides.
    EXPECT_EQ(Json(must(co_await db->get_asr_settings())).dump(),
              R"({"enabled":true,"preset":"bilingual_zh_en","model_overrides":{}})");
    EXPECT_EQ(log.count("unknown ASR preset on disk, falling back to default"), 1);
    EXPECT_EQ(log.count("malformed ASR model_overrides_json, ignoring"), 1);
}

DB_TEST(Flows, AreWrittenOnlyWhenChangedAndPrunedByOwner) {
    const TimestampUs time(1000s);
    StoredFlowDefinition flow{"b", std::nullopt, "Night", 1, "yaml", time};
    EXPECT_TRUE(must(co_await db->upsert_flow_definition(flow)));
    EXPECT_FALSE(must(co_await db->upsert_flow_definition(flow)));
    flow.owner_account_id = "ada";
    EXPECT_TRUE(must(co_await db->upsert_flow_definition(flow)));
    must(co_await db->upsert_flow_definition({"a", "ada", "", 1, "", time}));
    must(co_await db->upsert_flow_definition({"c", "ada", "", 1, "", time + 1us}));
    must(co_await db->upsert_flow_definition({"d", "bob", "", 1, "", time}));

    // The newest comes first, c being 1 us later. The tie between a and b goes by id, since b was
    // stored first. Bob's d stays out.
    EXPECT_THAT(each(must(co_await db->list_flow_definitions("ada")), &StoredFlowDefinition::id),
                ElementsAre("c", "a", "b"));
    EXPECT_EQ(must(co_await db->prune_flow_definitions("ada", {"a", "b"})), 1);
    // An id that the platform sends with a NUL in it is kept like any other.
    const std::string odd("e\0f", 3);
    // Were the id cut at its NUL on just one side, in storing or in comparing, the prune below
    // would remove it and return 1.
    must(co_await db->upsert_flow_definition({odd, "ada", "", 1, "", time}));
    EXPECT_EQ(must(co_await db->prune_flow_definitions("ada", {"a", "b", odd})), 0);
    // An empty list keeps nothing, so a, b and the odd id go.
    EXPECT_EQ(must(co_await db->prune_flow_definitions("ada", {})), 3);
    EXPECT_FALSE(must(co_await db->get_flow_definition("a")));
    EXPECT_EQ(must(must(co_await db->get_flow_definition("d"))).updated_at, time);

    // Every year from -9999 to 9999 reads as it was stored, and a time beyond them as the epoch.
    const TimestampUs first(std::chrono::sys_days(std::chrono::year(-9999) / 1 / 1));
    const TimestampUs end(std::chrono::sys_days(std::chrono::year(10000) / 1 / 1));
    const TimestampUs epoch, before_epoch(-1us), far(std::chrono::microseconds(int64_t{1} << 62));
    for (const auto& [stored, read] : {std::pair{first, first},
                                       {end - 1us, end - 1us},
                                       {before_epoch, before_epoch},
                                       {first - 1us, epoch},
                                       {end, epoch},
                                       {far, epoch}}) {
        // This needs no WHERE, because d is the one row left.
        must(raw->run("UPDATE flow_definitions SET updated_at_us = ?", {stored}));
        EXPECT_EQ(must(must(co_await db->get_flow_definition("d"))).updated_at, read)
            << stored.time_since_epoch().count();
    }
}

} // namespace
} // namespace tarnvel::daemon
