#include "daemon/db/schema.h"
#include "daemon/db/tests/fixture.h"

namespace tarnvel::daemon {
namespace {

struct Schema : ::testing::Test {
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

std::vector<std::string> shape_of(sql::Connection& db) {
    return must(
        db.all<std::string>("SELECT m.name || ifnull('.' || c.name, '') "
                            "FROM sqlite_master m LEFT JOIN pragma_table_info(m.name) c ORDER BY m.name, c.cid"));
}

TEST_F(Schema, OldFilesKeepTheirData) {
    const std::string account =
        "INSERT INTO accounts (id, display_name, username, domain, created_at_us, updated_at_us) "
        "VALUES ('a', 'Desk', 'alice', 'example.test', 1, 2);";
    const std::string call =
        "INSERT INTO calls (id, account_id, direction, party, ring_at, ring_at_us, end_at, end_at_us, "
        "disposition, end_reason) VALUES ('c', 'a', 'inbound', 'bob', '', 1, '', 2, 'missed', 'missed');";
    const std::string call_owner = "SELECT party || ' ' || ifnull(owner_account_id, 'unclaimed') FROM calls";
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
    auto fresh = file_at(schema_version);
    EXPECT_THAT(shape_of(fresh),
                ::testing::Each(::testing::Not(::testing::ContainsRegex("owner_identity|\\.policy|no_answer"))));
    for (const auto& [version, content, query, expected] : cases) {
        SCOPED_TRACE(version);
        auto db = file_at(version, content);
        EXPECT_EQ(version_of(db), version);
        must(migrate_schema(db));
        EXPECT_EQ(version_of(db), 32);
        EXPECT_EQ(shape_of(db), shape_of(fresh));
        EXPECT_EQ(must(db.one<std::string>(query)), expected);
    }
}

TEST_F(Schema, AFailedMigrationChangesNothing) {
    auto db = file_at(5, "UPDATE recording_settings SET enabled = 0; CREATE TABLE transcripts (x);");
    const auto before = shape_of(db);
    EXPECT_EQ(error_of(migrate_schema(db)), "table transcripts already exists");
    EXPECT_EQ(version_of(db), 5);
    EXPECT_EQ(shape_of(db), before);
    EXPECT_FALSE(must(db.one<bool>("SELECT enabled FROM recording_settings")));
}

TEST_F(Schema, ANewerFileKeepsItsVersion) {
    auto db = file_at(schema_version, "PRAGMA user_version = 40;");
    must(migrate_schema(db));
    EXPECT_EQ(version_of(db), 40);
}

} // namespace
} // namespace tarnvel::daemon
