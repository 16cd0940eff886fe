/*
 * Moves the accounts of an old settings.json into the accounts table while that table is still
 * empty, then renames the file so that it is not read again. take_over_legacy_settings looks for
 * the file and counts the rows, the import parses and stores in one transaction, and the rename
 * comes last. The accounts table has to exist before this runs.
 */
#include "daemon/db/legacy_settings.h"

#include "daemon/db/data_dir.h"
#include "daemon/db/state.h"

namespace tarnvel::daemon {
namespace {

struct LegacyShape {
    std::vector<SipAccountSettings> accounts;
    static constexpr JsonRules json_rules{.defaulted = "accounts"};
};
BOOST_DESCRIBE_STRUCT(LegacyShape, (), (accounts))

/// Nothing for a file that holds no JSON at all.
Result<std::optional<size_t>> import_legacy_accounts(sql::Connection& db, const fs::path& path) {
    TRY_ASSIGN(const std::string text, with_context(read_text_file(path), "reading legacy {}", path));
    // A blank file counts as handled, not as a parse error. It is renamed without an import being
    // logged, unlike a file with zero accounts, which logs 0.
    if (trim(text).empty()) {
        return std::nullopt;
    }
    TRY_ASSIGN(const LegacyShape legacy, with_context(parse_json<LegacyShape>(text), "parsing legacy {}", path));
    return db.transaction([&]() -> Result<std::optional<size_t>> {
        for (const SipAccountSettings& account : legacy.accounts) {
            TRY(upsert_account_row(db, account, std::nullopt));
        }
        return legacy.accounts.size();
    });
}

void rename_legacy_settings(const fs::path& path) {
    // Only the last extension is replaced, so settings.json becomes settings.json.migrated.
    const fs::path target = fs::path(path).replace_extension("json.migrated");
    if (const auto renamed = rename_file(path, target); !renamed) {
        db_logger.warn("could not rename legacy settings.json; leaving in place",
                       {{"from", path}, {"to", target}, {"err", renamed.error().code()}});
    }
}

} // namespace

Result<> take_over_legacy_settings(sql::Connection& db) {
    TRY_ASSIGN(const fs::path path, legacy_settings_path());
    // With an error code, exists does not throw; a path that cannot be checked is treated as
    // absent.
    if (std::error_code unreadable; !fs::exists(path, unreadable)) {
        return {};
    }
    TRY_ASSIGN(const int64_t accounts, db.one<int64_t>("SELECT COUNT(*) FROM accounts"));
    // Accounts already in the table win, and the file is moved aside unread. This also makes up
    // for a rename that failed after an earlier import.
    if (accounts > 0) {
        rename_legacy_settings(path);
    } else if (const auto imported = import_legacy_accounts(db, path)) {
        rename_legacy_settings(path);
        if (*imported) {
            db_logger.info("imported legacy settings.json", {{"imported", **imported}, {"json", path}});
        }
    } else {
        db_logger.warn("legacy settings.json import failed; continuing", {{"err", imported.error().chain()}});
    }
    return {};
}

} // namespace tarnvel::daemon
