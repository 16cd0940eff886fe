/*
 * Runs HTTP exchanges with libcurl on blocking threads and hands each answer to a coroutine as a
 * head followed by body pieces. A `Transfer` is shared by the `ResponseStream` that reads it and
 * the blocking job that runs it, so it lives until both have let go. The job drives a multi
 * handle, and libcurl's callbacks, run from within that drive, collect the head, push pieces into
 * a bounded queue and note progress. The outcome is written before the head and the queue close,
 * so a reader looks at it only after finding one of them closed. Dropping the stream asks for an
 * abort, which ends the drive.
 */
#include "base/http/client.h"

#include "base/async/blocking.h"
#include "base/async/queue.h"
#include "base/async/wait.h"
#include "base/c_handle.h"
#include "base/environment.h"
#include "base/http/curl.h"
#include "base/scope_exit.h"
#include "base/socket_owner.h"

#include <unistd.h>

namespace tarnvel::http {
namespace {

using Kind = ClientError::Kind;

/// Only once `Curl::load` has succeeded, as it has for whoever holds one of its handles.
const Curl& curl() {
    return *Curl::load();
}

using Easy = CHandle<CURL, [](CURL* easy) { curl().easy_cleanup(easy); }>;
using HeaderList = CHandle<curl_slist, [](curl_slist* list) { curl().slist_free_all(list); }>;
/// Shared with whoever may have to wake it.
using Multi = std::shared_ptr<CURLM>;

// With 16 pieces waiting, `on_body` blocks the thread that reads the connection, so a slow reader
// holds the transfer back instead of filling memory.
constexpr size_t buffered_pieces = 16;

/// A multi handle keeps its connections open, so the one used last is kept for the next request.
class SpareMulti {
public:
    // Leaves the slot empty, so two transfers at once do not drive the same handle: the second
    // finds nothing and starts its own. A failed `multi_init` gives a pointer that tests false,
    // which `perform` checks.
    static Multi take() {
        const std::scoped_lock lock(instance().mutex_);
        Multi multi = std::exchange(instance().multi_, nullptr);
        return multi ? multi : Multi(curl().multi_init(), curl().multi_cleanup);
    }

    // Of two transfers that overlap, the one that ends last has its handle kept. The one swapped
    // out goes with the parameter, which outlives the lock, so closing its connections holds
    // nobody up.
    static void give_back(Multi multi) {
        const std::scoped_lock lock(instance().mutex_);
        std::swap(instance().multi_, multi);
    }

private:
    /// Never destroyed: at exit the TLS library may have gone before it.
    static SpareMulti& instance() {
        static auto* const spare = new SpareMulti;
        return *spare;
    }

    std::mutex mutex_;
    Multi multi_;
};

std::unexpected<ClientError> aborted() {
    return fail(ClientError{Kind::Aborted, "request aborted"});
}

// Connect covers the look-ups and the connection itself; a failed TLS handshake, as
// CURLE_SSL_CONNECT_ERROR, falls to Other.
Kind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return Kind::Timeout;
    default:
        return Kind::Other;
    }
}

// Rounded up, so that 0.4 ms becomes 1 and not 0: a poll of 0 would return at once and spin, and
// libcurl does not read a timeout of 0 as a very short one.
long to_ms(Duration duration) {
    return std::chrono::ceil<std::chrono::milliseconds>(duration).count();
}

Result<HeaderList, ClientError> header_list(const Headers& headers) {
    // An empty value keeps libcurl from adding that header by itself.
    HeaderList list(curl().slist_append(nullptr, "Expect:"));
    // For a body set through CURLOPT_POSTFIELDS libcurl would otherwise claim
    // application/x-www-form-urlencoded.
    if (!headers.get("Content-Type")) {
        curl().slist_append(list.get(), "Content-Type:");
    }
    for (const auto& [name, value] : headers) {
        const std::string line = fmt::format("{}: {}", name, value);
        // The line is sent as it stands: a CR or LF in it would begin another header, and a NUL
        // would cut it short at `c_str()`. The length of 3 is given so that the NUL counts as one
        // of the characters sought.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return fail(ClientError{Kind::Other, fmt::format("invalid value for the header {}", name)});
        }
        curl().slist_append(list.get(), line.c_str());
    }
    return list;
}

} // namespace

/// One exchange. It is driven on the blocking pool and hands over its head, its pieces and its outcome.
class ResponseStream::Transfer {
public:
    Transfer(ClientRequest request, const StopToken& stop) : abort({stop}), request_(std::move(request)) {}

    void run() {
        // Set up before `perform` so that it runs after the outcome is stored: a reader woken by
        // the closing finds it final. Should `perform` throw, the reader is still woken, and finds
        // the initial Aborted.
        const ScopeExit finish([this] {
            head.close();
            pieces.close();
        });
        outcome = perform();
    }

    StopSource abort;
    OneShot<ResponseHead> head;
    Queue<std::string> pieces{buffered_pieces};
    /// To be read once `head` is closed without a value or `pieces` is drained.
    Result<void, ClientError> outcome = aborted();

private:
    Result<void, ClientError> perform() {
        if (const auto& loaded = Curl::load(); !loaded) {
            return fail(ClientError{Kind::Other, loaded.error().message()});
        }
        const Multi multi = SpareMulti::take();
        easy_.reset(curl().easy_init());
        if (!multi || !easy_) {
            return fail(ClientError{Kind::Other, "libcurl could not be started"});
        }
        // libcurl keeps a pointer to this list and does not copy it. Declared before `release`, it
        // is freed after the easy handle is.
        TRY_ASSIGN(const HeaderList headers, header_list(request_.headers));
        configure(headers);
        TRY(configure_connection());
        TRY(configure_body());

        curl().multi_add_handle(multi.get(), easy_.get());
        // The order matters: the easy handle leaves the multi before it is cleaned up, and the
        // multi is offered to other transfers only once nothing of this one is attached. The
        // connection stays cached in the multi.
        const ScopeExit release([&] {
            curl().multi_remove_handle(multi.get(), easy_.get());
            easy_.reset();
            SpareMulti::give_back(multi);
        });
        TRY(drive(multi));
        // For a head that `take_header_line` held back and no body followed, as with a 304.
        // Success without a head would break `open`, which takes a missing head to mean that
        // `outcome` holds an error.
        send_head();
        return {};
    }

    Result<void, ClientError> drive(const Multi& multi) {
        // The abort may come from another thread, and `multi_wakeup` is the call libcurl allows
        // from there. One that arrives between the loop's check and the poll makes that poll
        // return at once, so it is not lost. The listener shares the handle, which therefore
        // outlives a late call.
        const auto wake = abort.ready().listen([multi] { curl().multi_wakeup(multi.get()); });
        last_progress_ = std::chrono::steady_clock::now();
        while (!abort.requested()) {
            int running = 0;
            if (const CURLMcode code = curl().multi_perform(multi.get(), &running); code != CURLM_OK) {
                return fail(ClientError{Kind::Other, curl().multi_strerror(code)});
            }
            // The multi holds this one easy handle, so the first message is its result. It is
            // looked for before the stall check, so an exchange that has just finished is not
            // reported as timed out.
            if (int queued = 0; const CURLMsg* done = curl().multi_info_read(multi.get(), &queued)) {
                return result_of(done->data.result);
            }
            // With a stall timeout of 30 s and the last progress 12 s ago, the poll waits at most
            // 18 s; at 30 s nothing is left and the exchange times out. Without one, the loop
            // merely comes round at least hourly.
            Duration patience = 1h;
            if (request_.stall_timeout) {
                patience =
                    std::min(patience, last_progress_ + *request_.stall_timeout - std::chrono::steady_clock::now());
            }
            if (patience <= 0s) {
                return fail(ClientError{Kind::Timeout, "operation timed out"});
            }
            curl().multi_poll(multi.get(), nullptr, 0, static_cast<int>(to_ms(patience)), nullptr);
        }
        return aborted();
    }

    // The order of the tests decides the kind. An abort makes `on_body` return an error and a
    // refused owner makes `on_connected` do so, and libcurl reports both as plain callback
    // failures, so the real reasons are looked up before the code is.
    Result<void, ClientError> result_of(CURLcode code) const {
        if (code == CURLE_OK) {
            return {};
        }
        if (abort.requested()) {
            return aborted();
        }
        if (!unconfirmed_.empty()) {
            return fail(ClientError{Kind::Unconfirmed, unconfirmed_});
        }
        return fail(ClientError{kind_of(code), error_text_[0] ? error_text_.data() : curl().easy_strerror(code)});
    }

    void set(CURLoption option, auto value) { curl().easy_setopt(easy_.get(), option, value); }

    // libcurl copies strings such as the URL but keeps the pointers to the header list, the error
    // buffer and this object, which must stay in place while the exchange runs. An absent total
    // timeout is passed as 0, which means no limit.
    void configure(const HeaderList& headers) {
        set(CURLOPT_URL, request_.url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_HTTPHEADER, headers.get());
        set(CURLOPT_FOLLOWLOCATION, request_.follow_redirects ? 1L : 0L);
        set(CURLOPT_MAXREDIRS, 10L);
        set(CURLOPT_ACCEPT_ENCODING, "");
        set(CURLOPT_CONNECTTIMEOUT_MS, to_ms(request_.connect_timeout));
        set(CURLOPT_TIMEOUT_MS, to_ms(request_.total_timeout.value_or(0s)));
        set(CURLOPT_NOSIGNAL, 1L);
        // An abort must not wait for a name look-up that hangs.
        set(CURLOPT_QUICK_EXIT, 1L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_ERRORBUFFER, error_text_.data());
        if (!request_.use_proxy) {
            set(CURLOPT_PROXY, "");
        }
        // The libcurl library leaves this variable to its callers; it is the curl tool that reads
        // it.
        if (const auto certificates = env_absolute_path("SSL_CERT_FILE")) {
            set(CURLOPT_CAINFO, certificates->c_str());
        }
        set(CURLOPT_HEADERFUNCTION, &on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &on_body);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_XFERINFOFUNCTION, &on_progress);
        set(CURLOPT_XFERINFODATA, this);
        set(CURLOPT_NOPROGRESS, 0L);
    }

    Result<void, ClientError> configure_connection() {
        if (const auto& address = request_.connect_address) {
            const std::string host =
                address->is_v6() ? fmt::format("[{}]", address->to_string()) : address->to_string();
            connect_to_.reset(curl().slist_append(nullptr, fmt::format("::{}:", host).c_str()));
            set(CURLOPT_CONNECT_TO, connect_to_.get());
        }
        if (request_.socket_owner) {
            // Called once the connection is there, new or reused, and before anything is sent over it.
            if (curl().easy_setopt(easy_.get(), CURLOPT_PREREQFUNCTION, &on_connected) != CURLE_OK) {
                // Unlike the other options this one is checked: without the callback the request
                // would go out with the owner never compared.
                return fail(ClientError{Kind::Other, "this libcurl cannot tell where a connection leads"});
            }
            set(CURLOPT_PREREQDATA, this);
        }
        return {};
    }

    /// Why the connection's other end is not the socket owner's that the request asks for; nothing when it is.
    std::optional<std::string> refusal_of(std::string_view remote_ip, std::string_view local_ip, int remote_port,
                                          int local_port) const {
        boost::system::error_code remote_error;
        boost::system::error_code local_error;
        const auto remote = asio::ip::make_address(remote_ip, remote_error);
        const auto local = asio::ip::make_address(local_ip, local_error);
        if (remote_error || local_error) {
            return "the connection's addresses cannot be read";
        }
        const auto owner =
            socket_owner({local, static_cast<uint16_t>(local_port)}, {remote, static_cast<uint16_t>(remote_port)});
        // Anything short of a matching owner refuses the connection: a failed query, no socket
        // found, or another user's.
        if (!owner) {
            return fmt::format("cannot ask the kernel who listens: {}", owner.error().messages().back());
        }
        if (!*owner) {
            return fmt::format("the listener at {} port {} is not yours: no socket in this network namespace is the "
                               "connection's other end",
                               remote_ip, remote_port);
        }
        if (**owner != *request_.socket_owner) {
            return fmt::format("the listener at {} port {} is not yours: it belongs to {}", remote_ip, remote_port,
                               user_name(**owner));
        }
        return std::nullopt;
    }

    // The text stored here is what lets `result_of` tell this refusal from other aborted
    // callbacks, so it must not be empty.
    static int on_connected(Transfer* self, char* remote_ip, char* local_ip, int remote_port, int local_port) {
        if (auto refusal = self->refusal_of(remote_ip, local_ip, remote_port, local_port)) {
            self->unconfirmed_ = std::move(*refusal);
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    Result<void, ClientError> configure_body() {
        const std::string& method = request_.method;
        // CURLOPT_UPLOAD by itself makes a PUT, so the method is named as well. The size is set
        // beforehand, so that libcurl can announce the length.
        if (const auto* file = std::get_if<File>(&request_.body)) {
            const auto size = file->size();
            if (!size) {
                return fail(ClientError{Kind::Other, size.error().message()});
            }
            set(CURLOPT_UPLOAD, 1L);
            set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*size));
            set(CURLOPT_READFUNCTION, &on_read);
            set(CURLOPT_READDATA, file);
            set(CURLOPT_SEEKFUNCTION, &on_seek);
            set(CURLOPT_SEEKDATA, file);
            set(CURLOPT_CUSTOMREQUEST, method.c_str());
            return {};
        }
        const auto* bytes = std::get_if<std::string>(&request_.body);
        // Setting the fields is also what makes the request a POST, so a POST needs them even
        // without a body and is not named again below. libcurl does not copy the bytes; `request_`
        // keeps them.
        if (bytes || method == "POST" || method == "PUT") {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes ? bytes->size() : 0));
            set(CURLOPT_POSTFIELDS, bytes ? bytes->c_str() : "");
        }
        // Naming HEAD through CURLOPT_CUSTOMREQUEST would leave libcurl waiting for the body that
        // Content-Length announces and that does not come.
        if (method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else if (method != "GET" && method != "POST") {
            set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        return {};
    }

    // Reached from the end of a head, from body data and from the end of the exchange, so it does
    // nothing once the head is out.
    void send_head() {
        if (!head.ready().is_set()) {
            head.send(std::move(pending_head_));
        }
    }

    void take_header_line(std::string_view line) {
        last_progress_ = std::chrono::steady_clock::now();
        if (line.starts_with("HTTP/")) {
            long status = 0;
            curl().easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
            // A new status line starts over: when a 302 or a 103 comes before the 200, the fields
            // gathered from it are dropped.
            pending_head_ = {.status = static_cast<int>(status)};
        } else if (const auto field = split_once(line, ':')) {
            pending_head_.headers.add(std::string(field->first), std::string(trim(field->second)));
        } else if (trim(line).empty()) {
            // A head that libcurl may still act on is sent with its body, if it turns out to be the last.
            const int status = pending_head_.status;
            // A 200 or 404 goes out at its blank line, before any body arrives. A 103 is below
            // 200, and 302 / 100 is 3, so both wait, as another head may follow.
            if (status >= 200 && status / 100 != 3) {
                send_head();
            }
        }
    }

    static size_t on_header(char* data, size_t, size_t size, Transfer* self) {
        self->take_header_line({data, size});
        return size;
    }

    static size_t on_body(char* data, size_t, size_t size, Transfer* self) {
        // libcurl passes on no body of a redirect that it follows, so a head still held back is
        // now known to be the last.
        self->send_head();
        while (size > 0 && self->pieces.try_push(std::string(data, size)) == PushResult::Full) {
            // The wake-up set in `drive` interrupts only the poll, so this wait must watch for the
            // abort itself; otherwise a reader that has gone would leave the thread here for good.
            block_until_any(self->pieces.has_room(), self->abort);
            if (self->abort.requested()) {
                return CURL_WRITEFUNC_ERROR;
            }
        }
        // Taken after the wait for room, so that a slow reader's delay does not count as a stall.
        self->last_progress_ = std::chrono::steady_clock::now();
        return size;
    }

    static int on_progress(Transfer* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
        // libcurl calls this on idle connections too, so only a changed upload count is progress:
        // 4096 after 4096 is not, 8192 is.
        if (std::exchange(self->sent_, sent) != sent) {
            self->last_progress_ = std::chrono::steady_clock::now();
        }
        return 0;
    }

    static size_t on_read(char* data, size_t, size_t size, File* file) {
        const auto piece = file->read(size);
        // At the end of the file the piece is empty, and the 0 returned tells libcurl that the
        // upload is complete.
        return piece ? piece->copy(data, size) : CURL_READFUNC_ABORT;
    }

    // Used when libcurl has to send the body again, as after some redirects or when a reused
    // connection turns out to be dead.
    static int on_seek(File* file, curl_off_t offset, int origin) {
        return ::lseek(file->descriptor(), offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
    }

    // From here on the fields are used by the thread in `run` alone, callbacks included, so they
    // need no lock; readers keep to the public members.
    ClientRequest request_;
    /// Freed after the handle that reads it.
    HeaderList connect_to_;
    Easy easy_;
    std::string unconfirmed_;
    ResponseHead pending_head_;
    // Set when the drive starts, so the stall timeout covers connecting as well.
    Instant last_progress_;
    curl_off_t sent_ = 0;
    std::array<char, CURL_ERROR_SIZE> error_text_{};
};

Task<Result<ResponseStream, ClientError>> ResponseStream::open(ClientRequest request, StopToken stop) {
    const auto transfer = std::make_shared<Transfer>(std::move(request), stop);
    // Made before the wait, so that if this coroutine is destroyed while it waits for the head,
    // the stream's destructor aborts the transfer.
    ResponseStream stream(transfer);
    start_blocking("HTTP transfer", [transfer] { transfer->run(); });
    auto head = co_await transfer->head.take();
    if (!head) {
        co_return fail(transfer->outcome.error());
    }
    stream.head_ = std::move(*head);
    co_return stream;
}

// Does not wait for the job, which holds its own share of the transfer and ends by itself. A
// stream that was moved from has nothing to abort.
ResponseStream::~ResponseStream() {
    if (transfer_) {
        transfer_->abort.request();
    }
}

Task<Result<std::optional<std::string>, ClientError>> ResponseStream::read(Instant deadline) {
    if (deadline != never) {
        co_await wait_any(transfer_->pieces, deadline);
        // The queue is asked and not the clock, so a piece that arrives just at the deadline is
        // still given. A missed deadline ends the whole exchange, not just this read.
        if (!transfer_->pieces.ready().is_set()) {
            transfer_->abort.request();
            co_return fail(ClientError{Kind::Timeout, "operation timed out"});
        }
    }
    auto piece = co_await transfer_->pieces.pop();
    // No piece means that the queue is closed and drained; the outcome then tells a complete body,
    // returned as an empty optional, from one cut short.
    if (!piece) {
        CO_TRY(transfer_->outcome);
    }
    co_return piece;
}

Task<Result<std::string, ClientError>> ResponseStream::read_all(size_t limit) {
    std::string body;
    // Grown piece by piece, a large body would pass through twice its size.
    if (const auto length = parse_integer<size_t>(head_.headers.get("Content-Length").value_or("")); length) {
        // The length is the server's claim, so `limit` caps what is reserved for it. For a
        // compressed answer it is the size before decoding, hence only a hint.
        body.reserve(std::min(*length, limit));
    }
    while (true) {
        CO_TRY_ASSIGN(const auto piece, co_await read());
        if (!piece) {
            co_return body;
        }
        // Tested before appending, so the body stays within the limit: with 100, 60 + 40 passes
        // and 60 + 41 fails.
        if (body.size() + piece->size() > limit) {
            co_return fail(ClientError{Kind::TooLarge, fmt::format("the answer is larger than {} bytes", limit)});
        }
        body += *piece;
    }
}

// If the body fails or is too large, leaving here destroys the stream and so aborts what is left
// of the exchange.
Task<Result<ClientResponse, ClientError>> fetch(ClientRequest request, StopToken stop, size_t limit) {
    CO_TRY_ASSIGN(auto stream, co_await ResponseStream::open(std::move(request), std::move(stop)));
    CO_TRY_ASSIGN(auto body, co_await stream.read_all(limit));
    co_return ClientResponse{stream.head(), std::move(body)};
}

} // namespace tarnvel::http
