/*
 * Finds and fills one repository's folder in the model hub's cache. Reading goes through the
 * snapshot folders for one that has the files asked for. Writing builds up in order: a blob is
 * stored, link() shows it in the snapshot of a commit, and set_current() makes the ref name that
 * commit. Links are renamed into place and the ref is written atomically, since other processes
 * may be using the same folder.
 */
#include "asr/hub_cache.h"

#include "base/crypto.h"
#include "base/text.h"

#include <algorithm>
#include <cstdlib>

namespace tarnvel::asr {
namespace {

Result<fs::path> cache_root() {
    // The first variable that is set and not empty decides, whether or not its folder exists.
    // HF_HOME=/data gives /data/hub, and HOME=/home/me gives /home/me/.cache/huggingface/hub.
    for (const auto& [variable, below] :
         {std::pair{"HF_HOME", "hub"}, {"HOME", ".cache/huggingface/hub"}, {"USERPROFILE", ".cache/huggingface/hub"}}) {
        if (const char* dir = std::getenv(variable); dir && *dir) {
            return fs::path(dir) / below;
        }
    }
    return fail("neither HF_HOME nor HOME is set");
}

bool holds_all(const fs::path& snapshot, std::span<const std::string> files) {
    std::error_code ignored;
    // exists() follows links, so a link whose blob is gone counts as missing, as does a file that
    // gives an error. An empty list is met by any snapshot.
    return std::ranges::all_of(files, [&](const std::string& file) { return fs::exists(snapshot / file, ignored); });
}

} // namespace

Result<CachedRepository> CachedRepository::locate(std::string_view repo_id) {
    TRY_ASSIGN(const fs::path root, cache_root());
    return CachedRepository(root / ("models--" + replace_all(repo_id, "/", "--")));
}

std::optional<fs::path> CachedRepository::find_snapshot(std::span<const std::string> files) const {
    const std::string current = read_file(dir_ / "refs" / hub_revision).value_or("");
    std::optional<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator entry(dir_ / "snapshots", error), end; !error && entry != end; entry.increment(error)) {
        // The first snapshot with all the files is kept as a fallback, and the one that the ref
        // names replaces it whenever it turns up, if it has them too. Trimming lets the ref end in
        // a newline.
        if ((!found || entry->path().filename() == trim(current)) && holds_all(entry->path(), files)) {
            found = entry->path();
        }
    }
    return found;
}

bool CachedRepository::has_blob(std::string_view etag, uint64_t size) const {
    std::error_code error;
    // The call must come before the look at the error, which it sets. On failure it returns the
    // largest value, which the second test keeps from passing as a size.
    return fs::file_size(dir_ / "blobs" / etag, error) == size && !error;
}

Result<AtomicFile> CachedRepository::create_blob(std::string_view etag) const {
    const fs::path blobs = dir_ / "blobs";
    TRY(with_context(make_directories(blobs), "creating {}", blobs));
    return with_context(AtomicFile::create(blobs / etag), "writing to {}", blobs);
}

Result<> CachedRepository::link(std::string_view commit, std::string_view file, std::string_view etag) const {
    const fs::path snapshot = dir_ / "snapshots" / commit;
    TRY(with_context(make_directories(snapshot), "creating {}", snapshot));

    // Renamed into place, which replaces a dangling link and lets two downloads make the same one.
    const fs::path temporary = snapshot / fmt::format(".{}.tmp", to_hex(random_bytes(8)));
    std::error_code error;
    // The target is relative to the folder of the link: two levels up from snapshots/COMMIT is the
    // repository's folder, where blobs lies. The links therefore hold even if the whole cache is
    // moved.
    fs::create_symlink(fs::path("../../blobs") / etag, temporary, error);
    if (error) {
        return fail(Error(error).context(fmt::format("linking {}", snapshot / file)));
    }
    Result<> renamed = rename_file(temporary, snapshot / file);
    if (!renamed) {
        // Only tidies up; the caller still gets the error of the rename.
        fs::remove(temporary, error);
    }
    return renamed;
}

Result<> CachedRepository::set_current(std::string_view commit) const {
    const fs::path ref = dir_ / "refs" / hub_revision;
    TRY(with_context(make_directories(ref.parent_path()), "creating {}", ref.parent_path()));
    return with_context(write_file_atomically(ref, commit), "writing {}", ref);
}

std::optional<fs::path> find_cached_snapshot(std::string_view repo_id, std::span<const std::string> files) {
    const auto repository = CachedRepository::locate(repo_id);
    return repository ? repository->find_snapshot(files) : std::nullopt;
}

} // namespace tarnvel::asr
