#pragma once

#include "base/files.h"
#include "flow/document.h"

/// The recordings of the flows' prompts, kept on disk as `<root>/<flow id>/<version>/<asset ref>`. A file appears
/// whole and never changes, so readers need no lock. What takes a version directory blocks.
namespace tarnvel::daemon {

/// "flow_assets" under the data directory. It may not exist yet.
Result<fs::path> flow_assets_dir();

/// Ids come from the platform, and must not lead out of the cache. The label names the text in the error.
Result<> validate_path_segment(std::string_view label, std::string_view text);

/// These two only form the path, and fail for an id or a reference that is not one path segment.
Result<fs::path> flow_version_dir(const fs::path& root, std::string_view flow_id, int64_t version);
Result<fs::path> asset_path(const fs::path& version_dir, std::string_view asset_ref);

/// False for whatever cannot be examined.
bool is_asset_cached(const fs::path& version_dir, std::string_view asset_ref);
/// Sorted and without repeats.
std::vector<std::string> uncached_asset_refs(const fs::path& version_dir, const flow::Flow& flow);

/// One file of the cache on its way in, as large as it comes. It takes its name only at `commit`, whole and on the
/// disk; until then it is a private temporary sibling, which goes with this object.
class CachedAssetWriter {
public:
    /// Makes the directory if need be.
    static Result<CachedAssetWriter> create(const fs::path& version_dir, std::string_view asset_ref);

    Result<> write(std::string_view bytes);
    /// Replaces an earlier file.
    Result<> commit();

private:
    CachedAssetWriter(AtomicFile file, fs::path path, fs::path temporary)
        : file_(std::move(file)), path_(std::move(path)), temporary_(std::move(temporary)) {}

    AtomicFile file_;
    fs::path path_;
    fs::path temporary_;
    uint64_t written_ = 0;
};

Result<> store_cached_asset(const fs::path& version_dir, std::string_view asset_ref, std::string_view bytes);

} // namespace tarnvel::daemon
