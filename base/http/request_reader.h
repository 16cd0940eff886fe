#pragma once

#include "base/http/server.h"

#include <memory>

namespace tarnvel::http {

inline constexpr size_t max_request_head = 64 << 10;

/// What a request decides about its answer's form.
struct Framing {
    bool keep_alive = false;
    bool may_chunk = false;
    bool head_only = false;
};

struct ReceivedRequest {
    Request request;
    Framing framing;
};

/// Cuts the bytes of one connection into requests, in bounded memory however they arrive.
class RequestReader {
public:
    RequestReader();
    ~RequestReader();

    void feed(std::string_view bytes);
    /// Fed and not yet read.
    size_t buffered() const;

    /// The head of the next request, without its body, once it is whole: so that a request can be refused before
    /// a byte of its body is read. Its header values are as they were sent, but for the blanks before them.
    Result<std::optional<Request>, Status> next_head();
    /// What the body of the head that has been read asks for at most: its length, or the limit when it is chunked.
    size_t body_size_ahead() const;

    /// The next request, nothing while more bytes are needed, or the status that refuses them. A refusal ends the
    /// reader's use, and so does a request whose body is too large: its end is never looked for.
    Result<std::optional<ReceivedRequest>, Status> next();

    /// True once for a request whose client waits for "100 Continue" before it sends the body.
    bool take_continue();

private:
    class State;
    std::unique_ptr<State> state_;
};

} // namespace tarnvel::http
