/*
 * Downloads the files of a model repository into the hub's cache. For each file, look_up() asks
 * for its commit, hash and size, download_blob() fetches the content unless the cache has it, and
 * a link shows it in the snapshot of that commit. CheckedBlob compares what arrives with what was
 * announced before the blob gets its name. The commit found for one file is the revision asked for
 * with the next, and it becomes the current one at the end. File work goes through run_blocking(),
 * to keep it off the coroutines' thread.
 */
#include "asr/hub_client.h"

#include "asr/hub_cache.h"
#include "base/async/blocking.h"
#include "base/crypto.h"
#include "base/environment.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/log.h"

namespace tarnvel::asr {
namespace {

constexpr Logger logger{"tarnvel_asr::backends::sherpa_onnx"};

constexpr std::string_view default_endpoint = "https://huggingface.co";
constexpr int max_redirects = 10;
// Pieces of the body are gathered up to about 1 MiB, so that not every small one costs a trip
// through run_blocking().
constexpr size_t write_batch_size = 1 << 20;
constexpr size_t sha1_digits = 40;
constexpr size_t sha256_digits = 64;

/// What the hub announces of a file.
struct RemoteFile {
    std::string commit;
    /// The SHA-256 of a large file, or the Git object id of a small one.
    std::string etag;
    uint64_t size;
};

/// Both a commit and an ETag become path segments, which only this check keeps inside the cache.
bool is_hash(std::string_view text) {
    return (text.size() == sha1_digits || text.size() == sha256_digits) &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string_view unquote_etag(std::string_view etag) {
    if (etag.starts_with("W/")) {
        etag.remove_prefix(2);
    }
    // Both W/"abc" and "abc" give abc. The size test leaves a lone quote as it is, which would
    // otherwise count as the opening and the closing one at once.
    return etag.size() >= 2 && etag.starts_with('"') && etag.ends_with('"') ? etag.substr(1, etag.size() - 2) : etag;
}

/// Gathers a `RemoteFile` along a chain of redirects. The hub describes a large file in "X-Linked-" headers as it
/// redirects to its storage; the plain headers describe the file only in the last answer.
class Announcement {
public:
    void take(const http::ResponseHead& head) {
        keep_first(commit_, head, "X-Repo-Commit");
        keep_first(etag_, head, "X-Linked-ETag");
        keep_first(size_, head, "X-Linked-Size");
        if (head.is_success()) {
            keep_first(etag_, head, "ETag");
            keep_first(size_, head, "Content-Length");
        }
    }

    bool is_complete() const { return !commit_.empty() && !etag_.empty() && !size_.empty(); }

    Result<RemoteFile> checked() const {
        const std::string_view etag = unquote_etag(etag_);
        const auto size = parse_integer<uint64_t>(size_);
        if (!is_hash(commit_)) {
            return fail("the hub announced no valid commit");
        }
        if (!is_hash(etag)) {
            return fail("the hub announced no valid ETag");
        }
        if (!size) {
            return fail("the hub announced no valid size");
        }
        return RemoteFile{commit_, std::string(etag), *size};
    }

private:
    static void keep_first(std::string& value, const http::ResponseHead& head, std::string_view name) {
        // A header that is absent or empty leaves the value open for a later answer to fill.
        if (value.empty()) {
            value = head.headers.get(name).value_or("");
        }
    }

    std::string commit_;
    std::string etag_;
    std::string size_;
};

/// Writes a blob, and lets it appear only if it is what was announced. Blocks.
class CheckedBlob {
public:
    // The choice of hash calls is_git_object(), which reads expected_, so expected_ must stay
    // declared before hasher_.
    CheckedBlob(AtomicFile file, RemoteFile expected)
        : file_(std::move(file)),
          expected_(std::move(expected)),
          hasher_(is_git_object() ? HashAlgorithm::Sha1 : HashAlgorithm::Sha256) {
        if (is_git_object()) {
            // Git hashes a header before the content: for a file of 12 bytes it is "blob 12" and a
            // NUL. Without it the digest would not match the object id.
            hasher_.update(fmt::format("blob {}{}", expected_.size, '\0'));
        }
    }

    Result<> write(std::string_view bytes) {
        received_ += bytes.size();
        // Tested before the batch is hashed or written, so a body that runs on ends here instead
        // of filling the disk.
        if (received_ > expected_.size) {
            return fail("received more than the announced {} bytes", expected_.size);
        }
        hasher_.update(bytes);
        return file_.write(bytes);
    }

    // To be called once, after the last write, as it finishes the hash. The file is committed only
    // if both size and hash agree.
    Result<> commit() {
        if (received_ != expected_.size) {
            return fail("received {} of the announced {} bytes", received_, expected_.size);
        }
        if (hasher_.finish_hex() != expected_.etag) {
            return fail("the content does not have the announced hash");
        }
        return file_.commit();
    }

private:
    bool is_git_object() const { return expected_.etag.size() == sha1_digits; }

    AtomicFile file_;
    RemoteFile expected_;
    Hasher hasher_;
    uint64_t received_ = 0;
};

std::string file_url(std::string_view repo_id, std::string_view revision, std::string_view file) {
    std::string endpoint = env_text("HF_ENDPOINT").value_or("");
    // Drops trailing slashes, so that the format adds the only one. If nothing else is in the
    // text, find_last_not_of() gives npos, npos + 1 wraps to 0 and all of it is erased, which
    // selects the default endpoint.
    endpoint.erase(endpoint.find_last_not_of('/') + 1);
    return fmt::format("{}/{}/resolve/{}/{}", endpoint.empty() ? default_endpoint : endpoint, repo_id, revision,
                       http::percent_encode(file));
}

/// Uncompressed, or the announced length would be that of the compressed body.
http::ClientRequest request_for(std::string method, std::string url) {
    return {.method = std::move(method), .url = std::move(url), .headers = {{"Accept-Encoding", "identity"}}};
}

Task<Result<RemoteFile>> look_up(std::string url, StopToken stop) {
    Announcement announcement;
    // The first request is not a redirect, so a limit of 10 allows 11 requests.
    for (int redirects = 0; redirects <= max_redirects; ++redirects) {
        http::ClientRequest request = request_for("HEAD", url);
        // Each redirect is followed by hand, as its own headers may hold what the last answer no
        // longer says.
        request.follow_redirects = false;
        CO_TRY_ASSIGN(const auto response, co_await http::fetch(std::move(request), stop));

        const auto location = response.status / 100 == 3 ? response.headers.get("Location") : std::nullopt;
        const auto next = location ? http::resolve_url(url, *location) : std::nullopt;
        // A redirect without a Location, or with one that cannot be resolved, has no next address
        // and is no success either, so it fails here.
        if (!next && !response.is_success()) {
            co_return fail("the hub answered {}", response.status);
        }
        announcement.take(response);
        // Stops as soon as everything is known, so the storage behind a large file need not be
        // asked. At the last answer checked() also reports what is still missing.
        if (!next || announcement.is_complete()) {
            co_return announcement.checked();
        }
        url = *next;
    }
    co_return fail("too many redirects");
}

/// Empty at the end of the body.
Task<Result<std::string>> read_batch(http::ResponseStream& body) {
    std::string batch;
    // The size is tested before each read, so a batch can exceed the limit by part of its last
    // piece.
    while (batch.size() < write_batch_size) {
        CO_TRY_ASSIGN(const auto piece, co_await body.read());
        if (!piece) {
            break;
        }
        batch += *piece;
    }
    co_return batch;
}

Task<Result<>> download_blob(CachedRepository cache, std::string url, RemoteFile remote, StopToken stop) {
    CO_TRY_ASSIGN(auto body, co_await http::ResponseStream::open(request_for("GET", std::move(url)), stop));
    if (!body.head().is_success()) {
        co_return fail("the hub answered {}", body.head().status);
    }
    CO_TRY_ASSIGN(auto file, co_await run_blocking("creating a blob", [&] { return cache.create_blob(remote.etag); }));
    CheckedBlob blob(std::move(file), remote);
    while (true) {
        CO_TRY_ASSIGN(const std::string batch, co_await read_batch(body));
        // A short last batch is written like the others, and the read after it comes back empty.
        // An empty file gets here at once and is committed with 0 bytes received.
        if (batch.empty()) {
            co_return co_await run_blocking("storing a blob", [&] { return blob.commit(); });
        }
        // The lambda refers to locals of this coroutine, which stay alive because it is suspended
        // until the write is done.
        CO_TRY(co_await run_blocking("writing a blob", [&] { return blob.write(batch); }));
    }
}

/// Gives the commit that the revision stands for.
Task<Result<std::string>> fetch_model_file(CachedRepository cache, std::string repo_id, std::string revision,
                                           std::string file, StopToken stop) {
    logger.debug("fetching from HuggingFace", {{"model_id", repo_id}, {"file", file}});
    CO_TRY_ASSIGN(const RemoteFile remote, co_await look_up(file_url(repo_id, revision, file), stop));
    CO_TRY_ASSIGN(const bool cached,
                  co_await run_blocking("finding a blob", [&] { return cache.has_blob(remote.etag, remote.size); }));
    // Blobs are named by their hash, so one that came with another commit serves as well. The link
    // is made in either case, as this commit's snapshot may not have it yet.
    if (!cached) {
        // Asks for the announced commit and not for the revision, so a branch that moves between
        // the two requests cannot change the content.
        CO_TRY(co_await download_blob(cache, file_url(repo_id, remote.commit, file), remote, stop));
    }
    CO_TRY(co_await run_blocking("linking a blob", [&] { return cache.link(remote.commit, file, remote.etag); }));
    co_return remote.commit;
}

} // namespace

Task<Result<>> download_snapshot(std::string repo_id, std::vector<std::string> files, StopToken stop) {
    CO_TRY_ASSIGN(const auto cache, with_context(CachedRepository::locate(repo_id), "hub client init failed"));
    // Starts as the branch name and is replaced by a commit after the first file. The remaining
    // files are asked for at that commit, so that a push during the download does not mix two
    // states of the repository.
    std::string revision(hub_revision);
    for (const std::string& file : files) {
        CO_TRY_ASSIGN(revision, with_context(co_await fetch_model_file(cache, repo_id, revision, file, stop),
                                             "download of {} failed", file));
    }
    // Comes last, so that a download that fails halfway leaves the ref as it was.
    co_return co_await run_blocking("storing the revision", [&] { return cache.set_current(revision); });
}

} // namespace tarnvel::asr
