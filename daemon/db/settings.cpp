/*
 * Keeps the user's settings in SQLite: a row with id 0 in the record's own table or, for line flow
 * settings, a row for each account. The Db methods hand their work to `state_`; reads go through
 * `load` or a mapper of their own, and the singletons' writes through `store` and `store_row`,
 * which end in an upsert. AsrSettings has its own code both ways, because its overrides are kept
 * as JSON text. The telemetry switch can also be read without a Db, over a separate read-only
 * connection.
 */
#include "daemon/db/settings.h"

#include "daemon/db/data_dir.h"
#include "daemon/db/state.h"

namespace tarnvel::daemon {
namespace {

using ModelOverrides = decltype(AsrSettings::model_overrides);

/// A singleton's table is named after its record: `CloudSyncSettings` lives in "cloud_sync_settings".
template <class Settings>
std::string table_of() {
    return to_snake_case(type_name<Settings>());
}

// Selects the columns by the record's field names and reads them back in the same order, so each
// field needs a column of the same name. A missing row is an error here, not a default.
template <class Settings>
Result<Settings> load(sql::Connection& db) {
    return db.one<Settings>(
        fmt::format("SELECT {} FROM {} WHERE id = 0", sql::column_names<Settings>(), table_of<Settings>()));
}

// The id goes first because `upsert` takes the first column as the conflict key. Columns that are
// not passed keep their values when the row exists.
Result<> store_row(sql::Connection& db, std::string_view table, sql::Columns columns) {
    columns.emplace(columns.begin(), "id", 0);
    columns.emplace_back("updated_at_us", utc_now());
    return db.upsert(table, columns);
}

template <class Settings>
Result<Settings> store(sql::Connection& db, const Settings& settings) {
    TRY(store_row(db, table_of<Settings>(), sql::columns_of(settings)));
    return settings;
}

// The field `model_overrides` is stored in the column `model_overrides_json`, so `columns_of`
// cannot serve here.
Result<AsrSettings> store(sql::Connection& db, const AsrSettings& settings) {
    // Checked before anything is written: `Value` replaces invalid UTF-8, and a path changed that
    // way would name another directory.
    if (!std::ranges::all_of(std::views::values(settings.model_overrides), is_valid_utf8)) {
        return fail("path contains invalid UTF-8 characters");
    }
    TRY(store_row(db, table_of<AsrSettings>(),
                  {{"enabled", settings.enabled},
                   {"preset", settings.preset},
                   {"model_overrides_json", Json(settings.model_overrides).dump()}}));
    return settings;
}

// The returned work owns its settings and does not lean on the caller's. The AsrSettings overload
// has to stay declared above this template, or the call would settle on the generic `store`.
template <class Settings>
auto storing(Settings settings) {
    return [settings = std::move(settings)](sql::Connection& db) { return store(db, settings); };
}

// Reads in the order of the SELECT in `get_asr_settings`. A value that is not understood costs
// only its own field, which keeps its default; a column of the wrong type still rejects the row.
AsrSettings map_asr_row(sql::Row& row) {
    AsrSettings settings;
    // Read as text, since reading the enumeration directly would turn an unknown name into its
    // first value without a warning.
    std::string preset;
    std::string overrides;
    row.read(settings.enabled, preset, overrides);
    if (const auto known = from_text<AsrPreset>(preset)) {
        settings.preset = *known;
    } else {
        db_logger.warn("unknown ASR preset on disk, falling back to default", {{"stored", preset}});
    }
    if (auto parsed = parse_json<ModelOverrides>(overrides)) {
        settings.model_overrides = std::move(*parsed);
    } else {
        db_logger.warn("malformed ASR model_overrides_json, ignoring",
                       {{"err", parsed.error()}, {"stored", overrides}});
    }
    return settings;
}

/// Nothing when no choice has been stored yet.
Result<std::optional<bool>> load_telemetry_from_file(const fs::path& path) {
    // Only a file that is surely absent counts as no choice. After any other failure of `status`,
    // opening the file is still tried and reports the error.
    if (std::error_code unreachable; fs::status(path, unreachable).type() == fs::file_type::not_found) {
        return std::nullopt;
    }
    TRY_ASSIGN(sql::Connection db, sql::Connection::open_read_only(path));
    // Without this check a missing table would make the SELECT below fail, and the caller would
    // take that for "off". The count is 0 or 1, read as a bool.
    TRY_ASSIGN(const bool has_table,
               db.one<bool>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                            {table_of<TelemetrySettings>()}));
    if (!has_table) {
        return std::nullopt;
    }
    // Two layers of optional: the outer is empty without a row, the inner when the column is NULL.
    // Both come out as nothing.
    TRY_ASSIGN(const auto stored, db.first<std::optional<bool>>(fmt::format("SELECT user_enabled FROM {} WHERE id = 0",
                                                                            table_of<TelemetrySettings>())));
    return stored.value_or(std::nullopt);
}

} // namespace

// The fallback applies to the Result, not to the optional inside it: an error gives false, while a
// successful "nothing" passes through as nothing.
std::optional<bool> read_stored_telemetry_setting() {
    const auto path = database_path();
    if (!path) {
        return std::nullopt;
    }
    // A choice that is stored but cannot be read may well be "off".
    return load_telemetry_from_file(*path).value_or(false);
}

// Writes default records over the singletons; line flow settings are not touched. It opens no
// transaction and returns at the first failure, so it is all or nothing only within a transaction
// of the caller's.
Result<> reset_settings(sql::Connection& db) {
    // The side tone is kept.
    TRY(store_row(db, table_of<AudioSettings>(), {{"input_id", std::nullopt}, {"output_id", std::nullopt}}));
    TRY(store(db, RecordingSettings{}));
    TRY(store(db, TelemetrySettings{}));
    TRY(store(db, CloudSyncSettings{}));
    TRY(store(db, AutomationSettings{}));
    TRY(store(db, AsrSettings{}));
    return {};
}

Task<Result<AudioSettings>> Db::get_audio_settings() const {
    return state_->run("get_audio_settings", load<AudioSettings>);
}

// A device that is not set is written as NULL and so replaces one chosen earlier.
Task<Result<AudioSettings>> Db::set_audio_settings(AudioSettings settings) const {
    return state_->run("set_audio_settings", storing(std::move(settings)));
}

Task<Result<RecordingSettings>> Db::get_recording_settings() const {
    return state_->run("get_recording_settings", load<RecordingSettings>);
}

Task<Result<RecordingSettings>> Db::set_recording_settings(RecordingSettings settings) const {
    return state_->run("set_recording_settings", storing(settings));
}

Task<Result<TelemetrySettings>> Db::get_telemetry_settings() const {
    return state_->run("get_telemetry_settings", load<TelemetrySettings>);
}

Task<Result<TelemetrySettings>> Db::set_telemetry_settings(TelemetrySettings settings) const {
    return state_->run("set_telemetry_settings", storing(settings));
}

Task<Result<CloudSyncSettings>> Db::get_cloud_sync_settings() const {
    return state_->run("get_cloud_sync_settings", load<CloudSyncSettings>);
}

Task<Result<CloudSyncSettings>> Db::set_cloud_sync_settings(CloudSyncSettings settings) const {
    return state_->run("set_cloud_sync_settings", storing(settings));
}

Task<Result<AutomationSettings>> Db::get_automation_settings() const {
    return state_->run("get_automation_settings", load<AutomationSettings>);
}

Task<Result<AutomationSettings>> Db::set_automation_settings(AutomationSettings settings) const {
    return state_->run("set_automation_settings", storing(settings));
}

Task<Result<AsrSettings>> Db::get_asr_settings() const {
    return state_->one("get_asr_settings",
                       "SELECT enabled, preset, model_overrides_json FROM asr_settings WHERE id = 0", {}, map_asr_row);
}

Task<Result<AsrSettings>> Db::set_asr_settings(AsrSettings settings) const {
    return state_->run("set_asr_settings", storing(std::move(settings)));
}

// An account without a row gets the defaults: disabled, with no active flow. The table's name does
// not follow from the record's, so `table_of` would not find it.
Task<Result<LineFlowSettings>> Db::get_line_flow_settings(std::string account_id) const {
    return state_->run("get_line_flow_settings", [=](sql::Connection& db) -> Result<LineFlowSettings> {
        TRY_ASSIGN(const auto stored,
                   db.first<LineFlowSettings>(
                       "SELECT enabled, active_flow_id FROM flow_line_settings WHERE account_id = ?", {account_id}));
        return stored.value_or(LineFlowSettings{});
    });
}

// `account_id` must stay first, as it is the key on which the upsert finds an existing row.
Task<Result<LineFlowSettings>> Db::set_line_flow_settings(std::string account_id, LineFlowSettings settings) const {
    return state_->run("set_line_flow_settings", [=](sql::Connection& db) -> Result<LineFlowSettings> {
        TRY(db.upsert("flow_line_settings", {{"account_id", account_id},
                                             {"enabled", settings.enabled},
                                             {"active_flow_id", settings.active_flow_id},
                                             {"updated_at_us", utc_now()}}));
        return settings;
    });
}

} // namespace tarnvel::daemon
