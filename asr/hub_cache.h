#pragma once

#include "base/files.h"

#include <optional>

/// The model hub's cache, in the layout that the hub's own tools use, so that they share it. Everything blocks.
///
///     models--owner--name/refs/main                  the commit that "main" stood for
///     models--owner--name/blobs/ETAG                 a file's content
///     models--owner--name/snapshots/COMMIT/FILE      a link to its blob
namespace tarnvel::asr {

inline constexpr std::string_view hub_revision = "main";

/// One repository's folder. Commits, ETags and file names must be single path segments.
class CachedRepository {
public:
    /// Below `HF_HOME`, else below the home directory. Creates nothing.
    static Result<CachedRepository> locate(std::string_view repo_id);

    /// A snapshot that holds every one of the files: the current one if it does, else any.
    std::optional<fs::path> find_snapshot(std::span<const std::string> files) const;

    bool has_blob(std::string_view etag, uint64_t size) const;
    Result<AtomicFile> create_blob(std::string_view etag) const;
    /// Shows a blob as a file of a snapshot.
    Result<> link(std::string_view commit, std::string_view file, std::string_view etag) const;
    Result<> set_current(std::string_view commit) const;

private:
    explicit CachedRepository(fs::path dir) : dir_(std::move(dir)) {}

    fs::path dir_;
};

/// Only the files' existence counts, and whatever cannot be read is not there.
std::optional<fs::path> find_cached_snapshot(std::string_view repo_id, std::span<const std::string> files);

} // namespace tarnvel::asr
