/*
 * Brings a database file up to a wanted schema version by running the steps it has not been
 * through yet. The ladder lists SQL scripts by the version they start from; migrate_schema reads
 * the version stored in the file, walks the ladder in order and asks holds whether a step's probe
 * fits the tables as they are at that moment. The scripts and the new version number are written
 * in one transaction, so after a failure the next attempt starts again from the same version.
 */
#include "daemon/db/schema.h"

namespace tarnvel::daemon {
namespace {

/// Some versions were written both with and without a change, so the later steps look before they act.
struct Probe {
    // ColumnMissing asks for two things: the table exists, and it lacks the column.
    enum class Kind { Always, TableExists, ColumnMissing, ColumnExists };

    Kind kind = Kind::Always;
    std::string_view table;
    // Not set for TableExists, which looks at the table alone.
    std::string_view column;
};

// Runs the script without a look at the tables. Among the later steps this suits SQL that copes
// with both cases itself, such as CREATE TABLE IF NOT EXISTS.
constexpr Probe always;

// Guards the index on accounts: IF NOT EXISTS copes with an index that is already there, but not
// with a missing table.
constexpr Probe exists(std::string_view table) {
    return {Probe::Kind::TableExists, table};
}

/// The table is there, without the column.
constexpr Probe lacks(std::string_view table, std::string_view column) {
    // Guards ADD COLUMN, which SQLite refuses when the column is already there. Where a script
    // adds several columns, one stands for all: if share_visibility is found, share_token,
    // share_url and shared_at are not added either.
    return {Probe::Kind::ColumnMissing, table, column};
}

// Guards DROP COLUMN, which fails when the column is already gone.
constexpr Probe has(std::string_view table, std::string_view column) {
    return {Probe::Kind::ColumnExists, table, column};
}

/// A change that a file of version `from` needs to reach the next. Files in the field have been through these, so
/// a step is never edited, only added.
struct Step {
    // Several steps may start from the same version. The four from 21 have a probe each, so a file
    // that already has sync_policy still gets synced_at and deleted_at.
    int from;
    Probe probe;
    // May hold several statements. They run inside the transaction of migrate_schema, so a script
    // must not begin or commit one. A NOT NULL column added by ALTER TABLE needs a default that is
    // not NULL, or SQLite refuses it.
    const char* script;
};

// Steps run from top to bottom and the order matters. Step 17 copies the owner out of
// owner_identity before step 18 drops that table, and the first step from 31 uses policy to switch
// lines off before it drops the column. Step 19 serves files that are past 17 but lack
// calls.owner_account_id; when 17 has just added it, the probe of 19 skips the step. A table with
// CHECK (id = 0) can hold one row only, and the step that creates it also inserts that row.
constexpr Step ladder[] = {
    {0, always, R"(
        CREATE TABLE events (
            id INTEGER PRIMARY KEY AUTOINCREMENT, at_us INTEGER NOT NULL, at_rfc3339 TEXT NOT NULL,
            kind TEXT NOT NULL, account_id TEXT, call_id TEXT, level TEXT NOT NULL DEFAULT 'info',
            summary TEXT NOT NULL, detail_json TEXT, forwarded_at INTEGER);
        CREATE INDEX events_account_at ON events (account_id, at_us DESC);
        CREATE INDEX events_kind_at ON events (kind, at_us DESC);
        CREATE INDEX events_call_at ON events (call_id, at_us DESC) WHERE call_id IS NOT NULL;
        CREATE TABLE accounts (
            id TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 1, display_name TEXT NOT NULL,
            username TEXT NOT NULL, domain TEXT NOT NULL, auth_username TEXT, server TEXT, port INTEGER,
            transport TEXT NOT NULL DEFAULT 'udp', register_expires INTEGER NOT NULL DEFAULT 60,
            keepalive_secs INTEGER, created_at_us INTEGER NOT NULL, updated_at_us INTEGER NOT NULL);)"},
    {1, always, R"(
        CREATE TABLE audio_settings (
            id INTEGER PRIMARY KEY CHECK (id = 0), input_id TEXT, output_id TEXT, updated_at_us INTEGER NOT NULL);
        INSERT INTO audio_settings VALUES (0, NULL, NULL, 0);)"},
    {2, always, R"(
        CREATE TABLE calls (
            id TEXT PRIMARY KEY, account_id TEXT NOT NULL, direction TEXT NOT NULL, party TEXT NOT NULL,
            ring_at TEXT NOT NULL, ring_at_us INTEGER NOT NULL, answer_at TEXT, end_at TEXT NOT NULL,
            end_at_us INTEGER NOT NULL, duration_ms INTEGER, disposition TEXT NOT NULL, end_reason TEXT NOT NULL,
            error TEXT);
        CREATE INDEX calls_account_end ON calls (account_id, end_at_us DESC);
        CREATE INDEX calls_end_at ON calls (end_at_us DESC);)"},
    {3, always, R"(
        CREATE TABLE artifacts (
            id TEXT PRIMARY KEY, call_id TEXT NOT NULL REFERENCES calls (id) ON DELETE CASCADE, kind TEXT NOT NULL,
            source TEXT NOT NULL DEFAULT 'human', file_path TEXT NOT NULL, media_type TEXT NOT NULL,
            size_bytes INTEGER NOT NULL, sample_rate INTEGER, channels INTEGER, duration_ms INTEGER,
            platform_account_id INTEGER, created_at_us INTEGER NOT NULL, created_at_rfc3339 TEXT NOT NULL);
        CREATE INDEX artifacts_call_id ON artifacts (call_id);
        CREATE INDEX artifacts_call_id_kind ON artifacts (call_id, kind);)"},
    {4, always, R"(
        CREATE TABLE recording_settings (
            id INTEGER PRIMARY KEY CHECK (id = 0), enabled INTEGER NOT NULL, updated_at_us INTEGER NOT NULL);
        INSERT INTO recording_settings VALUES (0, 1, 0);)"},
    {5, always, R"(
        CREATE TABLE telemetry_settings (
            id INTEGER PRIMARY KEY CHECK (id = 0), user_enabled INTEGER NOT NULL, updated_at_us INTEGER NOT NULL);
        INSERT INTO telemetry_settings VALUES (0, 1, 0);)"},
    {6, always, R"(
        ALTER TABLE calls ADD COLUMN synced_at TEXT;
        CREATE INDEX calls_synced_at ON calls (synced_at) WHERE synced_at IS NULL;)"},
    {7, always, R"(
        CREATE TABLE cloud_sync_settings (
            id INTEGER PRIMARY KEY CHECK (id = 0), enabled INTEGER NOT NULL, updated_at_us INTEGER NOT NULL);
        INSERT INTO cloud_sync_settings VALUES (0, 1, 0);)"},
    {8, always, R"(
        CREATE TABLE asr_settings (
            id INTEGER PRIMARY KEY CHECK (id = 0), enabled INTEGER NOT NULL, preset TEXT NOT NULL,
            updated_at_us INTEGER NOT NULL);
        INSERT INTO asr_settings VALUES (0, 0, 'bilingual_zh_en', 0);)"},
    {9, always, "ALTER TABLE asr_settings ADD COLUMN model_overrides_json TEXT NOT NULL DEFAULT '{}';"},
    {10, always, R"(
        CREATE TABLE transcripts (
            id INTEGER PRIMARY KEY AUTOINCREMENT, call_id TEXT NOT NULL, channel TEXT NOT NULL,
            ts_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, text TEXT NOT NULL, created_at_us INTEGER NOT NULL);
        CREATE INDEX transcripts_call_ts ON transcripts (call_id, ts_ms);)"},
    {11, always, R"(
        ALTER TABLE artifacts ADD COLUMN synced_at TEXT;
        ALTER TABLE transcripts ADD COLUMN synced_at TEXT;
        CREATE INDEX artifacts_recording_synced_at ON artifacts (synced_at)
            WHERE synced_at IS NULL AND kind = 'recording';
        CREATE INDEX transcripts_synced_at ON transcripts (synced_at) WHERE synced_at IS NULL;)"},
    {12, lacks("audio_settings", "dtmf_sidetone"),
     "ALTER TABLE audio_settings ADD COLUMN dtmf_sidetone INTEGER NOT NULL DEFAULT 1;"},
    {13, always, R"(
        CREATE TABLE IF NOT EXISTS owner_identity (
            id INTEGER PRIMARY KEY CHECK (id = 0), owner_account_id INTEGER, claimed_at_us INTEGER,
            updated_at_us INTEGER NOT NULL);
        INSERT OR IGNORE INTO owner_identity VALUES (0, NULL, NULL, 0);)"},
    {14, always, R"(
        DROP TABLE IF EXISTS owner_identity;
        CREATE TABLE owner_identity (
            id INTEGER PRIMARY KEY CHECK (id = 0), owner_account_id TEXT, claimed_at_us INTEGER,
            updated_at_us INTEGER NOT NULL);
        INSERT OR IGNORE INTO owner_identity VALUES (0, NULL, NULL, 0);)"},
    {15, lacks("accounts", "disclosure_enabled"),
     "ALTER TABLE accounts ADD COLUMN disclosure_enabled INTEGER NOT NULL DEFAULT 1;"},
    {16, always, R"(
        CREATE TABLE IF NOT EXISTS automation_settings (
            id INTEGER PRIMARY KEY CHECK (id = 0), enabled INTEGER NOT NULL, updated_at_us INTEGER NOT NULL);
        INSERT OR IGNORE INTO automation_settings VALUES (0, 0, 0);)"},
    {17, lacks("calls", "owner_account_id"), R"(
        ALTER TABLE calls ADD COLUMN owner_account_id TEXT;
        UPDATE calls SET owner_account_id = (SELECT owner_account_id FROM owner_identity WHERE id = 0);)"},
    {18, always, "DROP TABLE IF EXISTS owner_identity;"},
    {19, lacks("calls", "owner_account_id"), "ALTER TABLE calls ADD COLUMN owner_account_id TEXT;"},
    {20, lacks("accounts", "owner_account_id"), "ALTER TABLE accounts ADD COLUMN owner_account_id TEXT;"},
    {21, lacks("accounts", "sync_policy"),
     "ALTER TABLE accounts ADD COLUMN sync_policy TEXT NOT NULL DEFAULT 'local';"},
    {21, lacks("accounts", "synced_at"), "ALTER TABLE accounts ADD COLUMN synced_at TEXT;"},
    {21, lacks("accounts", "deleted_at"), "ALTER TABLE accounts ADD COLUMN deleted_at TEXT;"},
    {21, exists("accounts"),
     "CREATE INDEX IF NOT EXISTS accounts_synced_at ON accounts (synced_at) WHERE synced_at IS NULL;"},
    {22, lacks("artifacts", "share_visibility"), R"(
        ALTER TABLE artifacts ADD COLUMN share_visibility TEXT;
        ALTER TABLE artifacts ADD COLUMN share_token TEXT;
        ALTER TABLE artifacts ADD COLUMN share_url TEXT;
        ALTER TABLE artifacts ADD COLUMN shared_at TEXT;)"},
    {23, lacks("artifacts", "share_invited_emails"), "ALTER TABLE artifacts ADD COLUMN share_invited_emails TEXT;"},
    {24, lacks("artifacts", "share_party_masking"), R"(
        ALTER TABLE artifacts ADD COLUMN share_party_masking TEXT;
        ALTER TABLE artifacts ADD COLUMN share_show_transcript INTEGER;
        ALTER TABLE artifacts ADD COLUMN share_show_audio INTEGER;)"},
    {25, lacks("artifacts", "share_allow_download"), "ALTER TABLE artifacts ADD COLUMN share_allow_download INTEGER;"},
    {26, lacks("artifacts", "share_default_mute_local"), R"(
        ALTER TABLE artifacts ADD COLUMN share_default_mute_local INTEGER;
        ALTER TABLE artifacts ADD COLUMN share_default_mute_remote INTEGER;)"},
    {27, lacks("calls", "transfer_target"), "ALTER TABLE calls ADD COLUMN transfer_target TEXT;"},
    {28, lacks("calls", "codec"), "ALTER TABLE calls ADD COLUMN codec TEXT;"},
    {29, always, R"(
        CREATE TABLE IF NOT EXISTS flow_definitions (
            id TEXT PRIMARY KEY, owner_account_id TEXT, name TEXT NOT NULL, version INTEGER NOT NULL,
            yaml TEXT NOT NULL, updated_at_us INTEGER NOT NULL);
        CREATE INDEX IF NOT EXISTS flow_definitions_owner ON flow_definitions (owner_account_id);
        CREATE TABLE IF NOT EXISTS flow_line_settings (
            account_id TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0, policy TEXT NOT NULL DEFAULT 'off',
            active_flow_id TEXT, no_answer_secs INTEGER NOT NULL DEFAULT 20, updated_at_us INTEGER NOT NULL);)"},
    {30, lacks("calls", "flow_id"), R"(
        ALTER TABLE calls ADD COLUMN flow_id TEXT;
        ALTER TABLE calls ADD COLUMN flow_name TEXT;
        ALTER TABLE calls ADD COLUMN flow_outcome TEXT;)"},
    {31, has("flow_line_settings", "policy"), R"(
        UPDATE flow_line_settings SET enabled = 0 WHERE policy = 'off';
        ALTER TABLE flow_line_settings DROP COLUMN policy;)"},
    {31, has("flow_line_settings", "no_answer_secs"), "ALTER TABLE flow_line_settings DROP COLUMN no_answer_secs;"},
};
// The last step has to lead to schema_version: it starts from 31, so schema_version is 32. Raising
// the version without adding a step stops the build. Only the last entry is checked, so the order
// of the others is up to the editor.
static_assert(std::end(ladder)[-1].from == schema_version - 1);

Result<bool> holds(sql::Connection& db, const Probe& probe) {
    if (probe.kind == Probe::Kind::Always) {
        return true;
    }
    TRY_ASSIGN(const auto columns, db.all<std::string>("SELECT name FROM pragma_table_info(?)", {probe.table}));
    const bool has_column = std::ranges::find(columns, probe.column) != columns.end();
    // TableExists names no column, so has_column is false and the answer rests on the list not
    // being empty. ColumnMissing is false for an absent table too, which skips an ALTER TABLE that
    // would fail.
    return probe.kind == Probe::Kind::ColumnExists ? has_column : !columns.empty() && !has_column;
}

} // namespace

Result<> migrate_schema(sql::Connection& db, int version) {
    // SQLite reports 0 for a new file, which is where the ladder starts.
    TRY_ASSIGN(const int found, db.one<int>("SELECT user_version FROM pragma_user_version"));
    // A file with a newer schema is left as it is and counts as success, just like one that is up
    // to date.
    if (found >= version) {
        return {};
    }
    return db.transaction([&]() -> Result<> {
        for (const Step& step : ladder) {
            // For a file at 20 and a wanted version of 22, this keeps the step from 20 and the
            // four from 21. Steps from 22 on are left out, so a caller can stop at an older
            // schema.
            if (step.from < found || step.from >= version) {
                continue;
            }
            // Asked inside the loop and not up front, because the answer may depend on what the
            // steps before have just changed.
            TRY_ASSIGN(const bool needed, holds(db, step.probe));
            if (needed) {
                TRY(db.run_script(step.script));
            }
        }
        return db.run(fmt::format("PRAGMA user_version = {}", version));
    });
}

} // namespace tarnvel::daemon
