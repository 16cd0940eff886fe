/*
 * Serves, deletes and sums up the recordings of calls that lie in the owner's scope. A handler
 * first asks the owner scope, then the database, and touches the disk last, with opening, reading
 * and removing handed to blocking tasks. A download opens the file and reads its first piece
 * before it answers, then streams the rest piece by piece. The deletions take the paths that the
 * database hands back as it forgets the rows, and then try every file, so a file that stays behind
 * does not bring its row back.
 */
#include "daemon/api/recordings.h"

#include "base/async/blocking.h"
#include "daemon/api/owner_scope.h"
#include "daemon/recording/recording_file.h"

namespace tarnvel::daemon {
namespace {

constexpr uint64_t piece_size = 256 << 10;

/// A file on its way to a client. It stays readable when the recording is deleted meanwhile.
struct Download {
    // Held open for the whole answer, since each later piece is read from it.
    File file;
    // Taken once at opening and announced as the length of the stream. Bytes that are appended
    // later are not sent.
    uint64_t size;
    /// Read ahead of the answer's head, while a failure can still become its status.
    std::string first_piece;
    // Bytes handed out so far, never more than `size`. It reaches `size` exactly when the stream
    // is complete.
    uint64_t sent = 0;
};

Result<Download> open_download(const fs::path& path) {
    TRY_ASSIGN(File file, File::open(path));
    TRY_ASSIGN(const uint64_t size, file.size());
    // The smaller of the two keeps a short file from being read past its measured end. A file of
    // 600,000 bytes goes out as 262,144, 262,144 and 75,712 bytes, and the first of these is read
    // here.
    TRY_ASSIGN(std::string first_piece, file.read(std::min(size, piece_size)));
    return Download{std::move(file), size, std::move(first_piece)};
}

Result<std::optional<std::string>> read_piece(Download& download) {
    // Tested before any read, so an empty file ends here on the first call and is not mistaken for
    // one that has shrunk.
    if (download.sent == download.size) {
        return std::nullopt;
    }
    // The exchange leaves the stored piece empty, so the first call sends what was read at opening
    // and each later call goes to the file.
    std::string piece = std::exchange(download.first_piece, {});
    if (piece.empty()) {
        TRY_ASSIGN(piece, download.file.read(std::min(download.size - download.sent, piece_size)));
    }
    // Bytes are still owed at this point, so an empty read means that the file ends earlier than
    // its size at opening. The stream fails instead of ending short of the length it announced.
    if (piece.empty()) {
        return fail("the recording file has shrunk");
    }
    download.sent += piece.size();
    return piece;
}

Response wav_response(CallId id, Download opened) {
    // Both closures share ownership, so the open file and the count of sent bytes last as long as
    // the stream or a read that is still running.
    const auto download = std::make_shared<Download>(std::move(opened));
    const auto next = [download](const StopToken&) {
        return run_blocking("reading the recording", [download] { return read_piece(*download); });
    };
    return {.headers = {{"content-type", "audio/wav"},
                        {"content-disposition", fmt::format("inline; filename=\"{}.wav\"", id)}},
            .stream = http::BodyStream{next, download->size}};
}

/// A file that is already gone is an error too.
Task<Result<>> remove_recording_file(fs::path path) {
    CO_TRY_ASSIGN(const bool removed,
                  co_await run_blocking("removing the recording", [path] { return remove_file(path); }));
    // Gives a missing file the same shape as a failed removal, so that callers can tell the two
    // apart with `is_not_found`.
    if (!removed) {
        co_return fail(Error(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    co_return success;
}

/// Every file is tried. One that could not be removed decides the answer, else one that was missing.
Task<std::optional<Refusal>> remove_files_of(CallId id, std::vector<fs::path> paths) {
    std::optional<Refusal> refusal;
    for (const fs::path& path : paths) {
        const auto removed = co_await remove_recording_file(path);
        if (removed) {
            continue;
        }
        if (is_not_found(removed.error())) {
            api_logger.warn("recording file missing on disk", {{"id", id}, {"path", path}});
            // Keeps an earlier refusal, whichever kind it is.
            refusal = refusal.value_or(Refusal{Status::not_found, "recording file missing on disk"});
        } else {
            Refusal failed =
                internal_error(removed.error(), "failed to remove recording file", {{"id", id}, {"path", path}})
                    .error();
            // A failed removal replaces a missing file but not an earlier failure. With a missing
            // file, then one that cannot be removed, then another missing one, the answer is the
            // 500 of the second.
            if (!refusal || refusal->status == Status::not_found) {
                refusal = std::move(failed);
            }
        }
    }
    co_return refusal;
}

} // namespace

Task<RemovedFiles> remove_recording_files(std::vector<fs::path> paths, std::string_view warning) {
    RemovedFiles files;
    for (const fs::path& path : paths) {
        if (const auto removed = co_await remove_recording_file(path)) {
            ++files.deleted;
        } else {
            api_logger.warn(warning, {{"path", path}, {"err", removed.error().chain()}});
            ++files.failed;
        }
    }
    co_return files;
}

Task<Reply> download_recording_handler(ApiState state, CallId id) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const auto path,
                  or_500(co_await state.db.recording_path(id, owner), "recording_path lookup failed", {{"id", id}}));
    if (!path) {
        co_return refuse(Status::not_found, "no recording for this call");
    }
    // Capturing by reference works because this coroutine waits for the task, and `path` stays in
    // its frame meanwhile.
    auto download = co_await run_blocking("opening the recording", [&] { return open_download(*path); });
    // The row can outlive its file, so a missing file is answered with 404 like a missing row.
    // Other failures to open, measure or read become 500.
    if (!download && is_not_found(download.error())) {
        api_logger.warn("recording file missing on disk", {{"id", id}, {"path", path}});
        co_return refuse(Status::not_found, "recording file missing on disk");
    }
    if (!download) {
        co_return internal_error(download.error(), "recording read failed", {{"id", id}, {"path", path}});
    }
    co_return wav_response(id, std::move(*download));
}

Task<Reply> delete_recording_handler(ApiState state, CallId id) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const auto paths,
                  or_500(co_await state.db.forget_recording(id, owner), "forget_recording failed", {{"id", id}}));
    // Nothing to delete is a success with `deleted` false, not a 404.
    if (paths.empty()) {
        co_return json(Json::object({{"deleted", false}}));
    }
    const std::optional<Refusal> refusal = co_await remove_files_of(id, paths);
    // The rows are gone whatever became of the files, and the other clients must not go on showing them.
    state.bus.publish_change(DataEntity::Recordings);
    if (refusal) {
        co_return std::unexpected(*refusal);
    }
    co_return json(Json::object({{"deleted", true}}));
}

Task<Reply> forget_recordings_handler(ApiState state) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const auto paths,
                  or_500(co_await state.db.forget_all_recordings(owner), "forget_all_recordings failed"));
    const RemovedFiles files = co_await remove_recording_files(paths, "failed to remove recording file");
    if (!paths.empty()) {
        state.bus.publish_change(DataEntity::Recordings);
    }
    // `deleted` counts the paths that the database gave back, not the files removed. With five
    // paths and one missing file the answer is 5 with 1 file error, and the status is still a
    // success.
    co_return json(Json::object({{"deleted", paths.size()}, {"file_errors", files.failed}}));
}

Task<Reply> recordings_summary_handler(ApiState state) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const fs::path directory, or_500(recordings_dir(), "recording_summary failed"));
    CO_TRY_ASSIGN(const auto summary, or_500(co_await state.db.recording_summary(owner), "recording_summary failed"));
    // Turned into JSON first, so that the directory can be added beside the summary's own fields.
    Json answer = summary;
    answer.set("dir_path", directory.native());
    co_return json(answer);
}

} // namespace tarnvel::daemon
