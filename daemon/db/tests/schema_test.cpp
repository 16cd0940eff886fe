/*
 * Checks that a database file of an earlier schema version is brought to the same shape as a new
 * one without losing its data. `file_at` builds such a file by stopping the migration at a chosen
 * version and then running a script that fills or alters it. The tests then run the migration
 * again and compare version, shape or content. One test instead pins the full layout of a new
 * file, down to types, defaults and indexes.
 */
#include "daemon/db/schema.h"
#include "daemon/db/tests/fixture.h"

namespace tarnvel::daemon {
namespace {

struct Schema : ::testing::Test {
    // The file is named after the version, so a second call with the same number in one test would
    // open the same file again. An empty script leaves the bare schema.
    sql::Connection file_at(int version, const std::string& script = "") const {
        auto db = must(sql::Connection::open(dir / fmt::format("{}.db", version)));
        must(migrate_schema(db, version));
        must(db.run_script(script));
        return db;
    }

    testing::TempDir dir;
};

int version_of(sql::Connection& db) {
    return must(db.one<int>("SELECT * FROM pragma_user_version"));
}

// Lists each object of the schema, with one `table.column` entry per column in column order; an
// index has no columns here and appears by its bare name. Types and defaults are not part of it.
std::vector<std::string> shape_of(sql::Connection& db) {
    return must(
        db.all<std::string>("SELECT m.name || ifnull('.' || c.name, '') "
                            "FROM sqlite_master m LEFT JOIN pragma_table_info(m.name) c ORDER BY m.name, c.cid"));
}

TEST_F(Schema, OldFilesKeepTheirData) {
    // Leaves out the policy and the disclosure flag, so what the query finds there was filled in
    // by the schema: `alice local1`.
    const std::string account =
        "INSERT INTO accounts (id, display_name, username, domain, created_at_us, updated_at_us) "
        "VALUES ('a', 'Desk', 'alice', 'example.test', 1, 2);";
    const std::string call =
        "INSERT INTO calls (id, account_id, direction, party, ring_at, ring_at_us, end_at, end_at_us, "
        "disposition, end_reason) VALUES ('c', 'a', 'inbound', 'bob', '', 1, '', 2, 'missed', 'missed');";
    const std::string call_owner = "SELECT party || ' ' || ifnull(owner_account_id, 'unclaimed') FROM calls";
    // Versions 12 and 21 are given a column that a later step would add, and the stored value must
    // win: `tone 0`, not the default 1. Version 19 loses `owner_account_id`, which has to be added
    // again. At 14 the owner 7 is not carried over to the call, while at 16 the owner `ada` is. At
    // 30 the mode `off` becomes enabled 0 and `always` stays enabled 1, giving `a0f,b1g`.
    const struct {
        int version;
        std::string content;
        std::string query;
        std::string expected;
    } cases[] = {
        {1, account, "SELECT username || ' ' || sync_policy || disclosure_enabled FROM accounts", "alice local1"},
        {4,
         call + "INSERT INTO artifacts (id, call_id, kind, file_path, media_type, size_bytes, created_at_us, "
                "created_at_rfc3339) VALUES ('r', 'c', 'recording', '/c.wav', 'audio/wav', 44, 1, '');",
         "SELECT file_path FROM artifacts WHERE synced_at IS NULL AND share_token IS NULL", "/c.wav"},
        {9, "UPDATE asr_settings SET preset = 'zh';", "SELECT preset || model_overrides_json FROM asr_settings",
         "zh{}"},
        {12, "ALTER TABLE audio_settings ADD COLUMN dtmf_sidetone INTEGER NOT NULL DEFAULT 0;",
         "SELECT 'tone ' || dtmf_sidetone FROM audio_settings", "tone 0"},
        {14, call + "UPDATE owner_identity SET owner_account_id = 7;", call_owner, "bob unclaimed"},
        {16, call + "UPDATE owner_identity SET owner_account_id = 'ada';", call_owner, "bob ada"},
        {19, call + "ALTER TABLE calls DROP COLUMN owner_account_id;", call_owner, "bob unclaimed"},
        {21, account + "ALTER TABLE accounts ADD COLUMN sync_policy TEXT NOT NULL DEFAULT 'config';",
         "SELECT sync_policy FROM accounts WHERE deleted_at IS NULL", "config"},
        {30, "INSERT INTO flow_line_settings VALUES ('a', 1, 'off', 'f', 20, 1), ('b', 1, 'always', 'g', 20, 1);",
         "SELECT group_concat(account_id || enabled || active_flow_id) FROM flow_line_settings", "a0f,b1g"},
    };
    // Taken straight to the current version without any content, as the model for the others.
    auto fresh = file_at(schema_version);
    // Names dropped along the way must be gone. The dot in `\\.policy` ties the match to the start
    // of a column name, so `accounts.sync_policy` does not trip it.
    EXPECT_THAT(shape_of(fresh),
                ::testing::Each(::testing::Not(::testing::ContainsRegex("owner_identity|\\.policy|no_answer"))));
    for (const auto& [version, content, query, expected] : cases) {
        SCOPED_TRACE(version);
        auto db = file_at(version, content);
        // Makes sure the file really stopped at the old version, or the migration below would
        // prove nothing.
        EXPECT_EQ(version_of(db), version);
        must(migrate_schema(db));
        // Written as a number, so raising the schema version makes the test fail until it is
        // raised here too.
        EXPECT_EQ(version_of(db), 32);
        EXPECT_EQ(shape_of(db), shape_of(fresh));
        EXPECT_EQ(must(db.one<std::string>(query)), expected);
    }
}

// Files in the field were built step by step by earlier releases, and old files are migrated to the shape of a new
// one; so this shape, types and defaults included, is the format, and a released step never changes.
TEST_F(Schema, ANewFileHasTheReleasedSchema) {
    auto db = file_at(schema_version);
    // Prints each table as one line: column name and type, then `not null` and the default where
    // there are any, as in `transport TEXT not null = 'udp'`. The inner query sorts by `cid`
    // before the columns are joined, so their order counts as well. `notnull` is quoted because it
    // is also an SQL keyword, and SQLite's own tables are left out.
    EXPECT_THAT(
        must(db.all<std::string>(
            "SELECT m.name || ': ' || (SELECT group_concat(name || ' ' || type || iif(\"notnull\", ' not null', '') || "
            "ifnull(' = ' || dflt_value, ''), ', ') FROM (SELECT * FROM pragma_table_info(m.name) ORDER BY cid)) "
            "FROM sqlite_master m WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite%' ORDER BY m.name")),
        ElementsAre(
            "accounts: id TEXT, enabled INTEGER not null = 1, display_name TEXT not null, username TEXT not "
            "null, domain TEXT not null, auth_username TEXT, server TEXT, port INTEGER, transport TEXT not null "
            "= 'udp', register_expires INTEGER not null = 60, keepalive_secs INTEGER, created_at_us INTEGER "
            "not null, updated_at_us INTEGER not null, disclosure_enabled INTEGER not null = 1, "
            "owner_account_id TEXT, sync_policy TEXT not null = 'local', synced_at TEXT, deleted_at TEXT",
            "artifacts: id TEXT, call_id TEXT not null, kind TEXT not null, source TEXT not null = 'human', "
            "file_path TEXT not null, media_type TEXT not null, size_bytes INTEGER not null, sample_rate "
            "INTEGER, channels INTEGER, duration_ms INTEGER, platform_account_id INTEGER, created_at_us "
            "INTEGER not null, created_at_rfc3339 TEXT not null, synced_at TEXT, share_visibility TEXT, "
            "share_token TEXT, share_url TEXT, shared_at TEXT, share_invited_emails TEXT, share_party_masking "
            "TEXT, share_show_transcript INTEGER, share_show_audio INTEGER, share_allow_download INTEGER, "
            "share_default_mute_local INTEGER, share_default_mute_remote INTEGER",
            "asr_settings: id INTEGER, enabled INTEGER not null, preset TEXT not null, updated_at_us INTEGER "
            "not null, model_overrides_json TEXT not null = '{}'",
            "audio_settings: id INTEGER, input_id TEXT, output_id TEXT, updated_at_us INTEGER not null, "
            "dtmf_sidetone INTEGER not null = 1",
            "automation_settings: id INTEGER, enabled INTEGER not null, updated_at_us INTEGER not null",
            "calls: id TEXT, account_id TEXT not null, direction TEXT not null, party TEXT not null, ring_at "
            "TEXT not null, ring_at_us INTEGER not null, answer_at TEXT, end_at TEXT not null, end_at_us "
            "INTEGER not null, duration_ms INTEGER, disposition TEXT not null, end_reason TEXT not null, error "
            "TEXT, synced_at TEXT, owner_account_id TEXT, transfer_target TEXT, codec TEXT, flow_id TEXT, "
            "flow_name TEXT, flow_outcome TEXT",
            "cloud_sync_settings: id INTEGER, enabled INTEGER not null, updated_at_us INTEGER not null",
            "events: id INTEGER, at_us INTEGER not null, at_rfc3339 TEXT not null, kind TEXT not null, "
            "account_id TEXT, call_id TEXT, level TEXT not null = 'info', summary TEXT not null, detail_json "
            "TEXT, forwarded_at INTEGER",
            "flow_definitions: id TEXT, owner_account_id TEXT, name TEXT not null, version INTEGER not null, "
            "yaml TEXT not null, updated_at_us INTEGER not null",
            "flow_line_settings: account_id TEXT, enabled INTEGER not null = 0, active_flow_id TEXT, "
            "updated_at_us INTEGER not null",
            "recording_settings: id INTEGER, enabled INTEGER not null, updated_at_us INTEGER not null",
            "telemetry_settings: id INTEGER, user_enabled INTEGER not null, updated_at_us INTEGER not null",
            "transcripts: id INTEGER, call_id TEXT not null, channel TEXT not null, ts_ms INTEGER not null, "
            "end_ms INTEGER not null, text TEXT not null, created_at_us INTEGER not null, synced_at TEXT"));
    // SQLite creates indexes of its own for key constraints and stores no SQL text for them, so
    // the condition leaves just the declared ones.
    EXPECT_EQ(must(db.one<std::string>("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                                       "WHERE type = 'index' AND sql IS NOT NULL ORDER BY name)")),
              "accounts_synced_at artifacts_call_id artifacts_call_id_kind artifacts_recording_synced_at "
              "calls_account_end calls_end_at calls_synced_at events_account_at events_call_at events_kind_at "
              "flow_definitions_owner transcripts_call_ts transcripts_synced_at");
}

TEST_F(Schema, AFailedMigrationChangesNothing) {
    // The script plants a table whose name a later step needs, so the migration fails on the way.
    // The changed setting serves as data to look for afterwards.
    auto db = file_at(5, "UPDATE recording_settings SET enabled = 0; CREATE TABLE transcripts (x);");
    const auto before = shape_of(db);
    EXPECT_EQ(error_of(migrate_schema(db)), "table transcripts already exists");
    // Version, shape and data must all be as before. Steps kept without their version, or a
    // version raised without its steps, would break the next attempt.
    EXPECT_EQ(version_of(db), 5);
    EXPECT_EQ(shape_of(db), before);
    EXPECT_FALSE(must(db.one<bool>("SELECT enabled FROM recording_settings")));
}

TEST_F(Schema, ANewerFileKeepsItsVersion) {
    // Raises the number on a current file, as if later steps had been applied to it.
    auto db = file_at(schema_version, "PRAGMA user_version = 40;");
    // Has to succeed and leave the number alone; writing the lower version would make a newer
    // program repeat steps on tables that already have them.
    must(migrate_schema(db));
    EXPECT_EQ(version_of(db), 40);
}

} // namespace
} // namespace tarnvel::daemon
