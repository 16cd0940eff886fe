/*
 * Maps flow ids, versions and asset references to paths in the recording cache, and installs files
 * there. Ids and references pass one segment check before they are joined to a path, and both
 * lookups and writes go through it. A write goes to a temporary file first and gets its final name
 * at commit.
 */
#include "daemon/flow/asset_store.h"

#include "base/log.h"
#include "daemon/db/data_dir.h"
#include "flow/quoting.h"

#include <algorithm>

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::flow_audio"};

// Spelled out as ASCII ranges, so the answer doesn't hang on the locale and each byte of a UTF-8
// letter such as "é" is refused.
bool is_segment_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

} // namespace

Result<fs::path> flow_assets_dir() {
    TRY_ASSIGN(const fs::path directory, data_dir());
    return directory / "flow_assets";
}

Result<> validate_path_segment(std::string_view label, std::string_view text) {
    // The second test refuses text made of dots alone, such as "..", and also empty text, which
    // all_of accepts. "a..b" and ".hidden" pass.
    if (!std::ranges::all_of(text, is_segment_char) || text.find_first_not_of('.') == text.npos) {
        return fail("invalid {} {}: expected a single path segment in [A-Za-z0-9._-]", label, flow::in_quotes(text));
    }
    return {};
}

Result<fs::path> flow_version_dir(const fs::path& root, std::string_view flow_id, int64_t version) {
    // The version needs no such check, since a printed integer holds just digits and perhaps a
    // minus sign.
    TRY(validate_path_segment("flow id", flow_id));
    return root / flow_id / std::to_string(version);
}

Result<fs::path> asset_path(const fs::path& version_dir, std::string_view asset_ref) {
    TRY(validate_path_segment("asset ref", asset_ref));
    return version_dir / asset_ref;
}

bool is_asset_cached(const fs::path& version_dir, std::string_view asset_ref) {
    const auto path = asset_path(version_dir, asset_ref);
    std::error_code ignored;
    // A malformed reference counts as not cached, and the error_code overload turns a file system
    // failure into false instead of an exception.
    return path && fs::exists(*path, ignored);
}

std::vector<std::string> uncached_asset_refs(const fs::path& version_dir, const flow::Flow& flow) {
    std::vector<std::string> refs = flow_asset_refs(flow);
    std::erase_if(refs, [&](const std::string& ref) { return is_asset_cached(version_dir, ref); });
    return refs;
}

Result<CachedAssetWriter> CachedAssetWriter::create(const fs::path& version_dir, std::string_view asset_ref) {
    // The reference is checked before the directory is made, so a bad one leaves nothing on disk.
    TRY_ASSIGN(fs::path path, asset_path(version_dir, asset_ref));
    TRY(with_context(make_private_directories(version_dir), "creating flow-asset cache dir {}", version_dir));
    // The temporary name is chosen here, not inside AtomicFile, so that errors can name the file
    // being written.
    fs::path temporary = AtomicFile::temporary_for(path);
    TRY_ASSIGN(AtomicFile file, with_context(AtomicFile::create(path, temporary), "writing flow asset {}", temporary));
    return CachedAssetWriter(std::move(file), std::move(path), std::move(temporary));
}

Result<> CachedAssetWriter::write(std::string_view bytes) {
    TRY(with_context(file_.write(bytes), "writing flow asset {}", temporary_));
    written_ += bytes.size();
    return {};
}

Result<> CachedAssetWriter::commit() {
    TRY(with_context(file_.commit(), "installing flow asset {}", path_));
    logger.debug("cached flow asset", {{"asset", path_.filename().native()}, {"bytes", written_}});
    return {};
}

Result<> store_cached_asset(const fs::path& version_dir, std::string_view asset_ref, std::string_view bytes) {
    TRY_ASSIGN(CachedAssetWriter file, CachedAssetWriter::create(version_dir, asset_ref));
    // A failed write returns before commit, so an earlier file of that name stays as it was.
    TRY(file.write(bytes));
    return file.commit();
}

} // namespace tarnvel::daemon
