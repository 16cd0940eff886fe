/*
 * Loads, creates and removes the id file, holding one mutex across each whole read and write so
 * that racing threads cannot each store an id of their own.
 */
#include "daemon/platform/install_id.h"

#include "base/files.h"
#include "base/text.h"
#include "base/uuid.h"
#include "daemon/db/data_dir.h"

#include <mutex>

namespace tarnvel::daemon {
namespace {

constexpr const char* file_name = "install-id";

std::mutex file_mutex;

} // namespace

Result<std::string> load_or_create_install_id() {
    TRY_ASSIGN(const fs::path folder, data_dir());
    const fs::path path = folder / file_name;
    const std::scoped_lock lock(file_mutex);

    const auto stored = read_text_file(path);
    // Only a missing file may lead to a new id. Any other read error is returned, so a passing
    // fault does not replace an id that exists.
    if (!stored && !is_not_found(stored.error())) {
        return with_context(stored, "reading install id from {}", path);
    }
    if (stored && !trim(*stored).empty()) {
        return std::string(trim(*stored));
    }
    std::string id = Uuid::random().to_string();
    TRY(with_context(make_private_directories(folder), "creating data dir {}", folder));
    // The id is returned only once it is stored, so no caller gets one that the next call would
    // not find.
    TRY(with_context(write_file_atomically(path, id), "persisting install id to {}", path));
    return id;
}

Result<> remove_install_id() {
    TRY_ASSIGN(const fs::path folder, data_dir());
    const fs::path path = folder / file_name;
    const std::scoped_lock lock(file_mutex);
    TRY(with_context(remove_file(path), "removing install id at {}", path));
    return {};
}

} // namespace tarnvel::daemon
