/*
 * Runs an HTTP server on a thread with its own `Runtime`. The constructor waits for the address
 * that the server thread sends through a `OneShot`; the destructor requests the stop, and the
 * jthread then joins.
 */
#include "base/testing/http_server.h"

#include "base/async/one_shot.h"
#include "base/testing/expect.h"

namespace tarnvel::testing {
namespace {

Task<> listen_and_serve(http::Handler handler, http::Admission admission, http::ServerLimits limits,
                        OneShot<std::string> address, StopToken stop) {
    http::Listener listener = must(co_await http::listen("127.0.0.1:0"));
    // Sent only once the listener exists, so a test never sees a URL that is not yet bound.
    address.send(http::local_address(listener));
    co_await http::serve(std::move(listener), std::move(handler), std::move(stop), std::move(admission), limits);
}

} // namespace

LoopbackServer::LoopbackServer(http::Handler handler, http::Admission admission, http::ServerLimits limits) {
    const OneShot<std::string> address;
    thread_ = std::jthread(
        [handler = std::move(handler), admission = std::move(admission), limits, address, stop = stop_.token()] {
            Runtime(1).run(listen_and_serve(handler, admission, limits, address, stop));
        });
    block_until_any(address);
    url_ = "http://" + must(address.try_take());
}

} // namespace tarnvel::testing
