#pragma once

#include "base/http/client.h"
#include "base/json/codec.h"
#include "platform-client/error.h"

namespace tarnvel::platform {

/// The platform writes its keys like "installId", and is sent no nulls.
inline constexpr JsonRules wire_rules{.camel_case = true, .omit_absent = true};

struct PlatformRequest {
    static PlatformRequest get(std::string path) { return {.method = "GET", .path = std::move(path)}; }
    static PlatformRequest post(std::string path, const Json& body);

    std::string method;
    /// From the leading slash, with its query.
    std::string path;
    http::Headers headers;
    decltype(http::ClientRequest::body) body;
};

/// A file's bytes on their way. Dropping it aborts the transfer.
class BytesAnswer {
public:
    explicit BytesAnswer(http::ResponseStream stream) : stream_(std::move(stream)) {}

    /// The next piece; nothing at the end. A transfer that breaks off, or is not whole by the deadline, fails as
    /// `Network`.
    Task<PlatformResult<std::optional<std::string>>> read(Instant deadline = never);

private:
    http::ResponseStream stream_;
};

/// Speaks to one platform, as one user or as nobody. It is a plain value; the operations are in this folder's other
/// headers. An answer outside 2xx is an error, a redirect included, and so is one that stalls for 60 s. A file's
/// bytes, in either direction, may take as long as they keep moving, and be as large as they are; any other answer
/// must be whole within 120 s and at most 32 MiB. The stop aborts a request, which then fails as `Network`.
class PlatformClient {
public:
    explicit PlatformClient(std::string_view base_url, std::optional<std::string> token = std::nullopt);
    /// Sends only the headers of the request itself, neither a token nor the User-Agent: for what is asked on a local
    /// client's behalf.
    static PlatformClient bare(std::string_view base_url);

    /// Without a trailing slash.
    const std::string& base_url() const { return base_url_; }
    /// The same platform and the same token.
    bool operator==(const PlatformClient&) const = default;

    /// Only the status counts: the body of a success is not read.
    Task<PlatformResult<>> send(PlatformRequest request, StopToken stop) const;
    /// A file's bytes, as they come: as large as the platform makes them, and for as long, unless the reader bounds
    /// them.
    Task<PlatformResult<BytesAnswer>> fetch_bytes(PlatformRequest request, StopToken stop) const;

    template <class T>
    Task<PlatformResult<T>> fetch(PlatformRequest request, StopToken stop) const {
        const std::string path = request.path;
        CO_TRY_ASSIGN(std::string body, co_await read_answer(std::move(request), std::move(stop)));
        // A large answer is held twice at most: as its text and then as its tree, or as its tree and its record.
        const auto tree = Json::parse(std::exchange(body, {}));
        JsonResult<T> record = tree ? from_json<T>(*tree) : std::unexpected(tree.error());
        if (!record) {
            co_return fail(decode_error(path, record.error()));
        }
        co_return std::move(*record);
    }

private:
    /// A transfer is given up only when it stops moving; an answer also when it is not whole in time.
    enum class Pace { Transfer, Answer };

    Task<PlatformResult<std::string>> read_answer(PlatformRequest request, StopToken stop) const;
    Task<PlatformResult<http::ResponseStream>> open(PlatformRequest request, StopToken stop, Pace pace) const;
    PlatformClientError decode_error(std::string_view path, const JsonError& cause) const;
    std::string without_token(std::string_view text) const;

    std::string base_url_;
    std::optional<std::string> token_;
    bool names_itself_ = true;
};

std::string_view without_trailing_slashes(std::string_view base_url);

/// An id as exactly one segment of a request's path. `name` is what a refusal calls it.
PlatformResult<std::string> path_segment(std::string_view name, std::string_view id);

} // namespace tarnvel::platform
