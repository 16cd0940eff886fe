#pragma once

#include "base/async/runtime.h"
#include "base/http/server.h"

#include <thread>

namespace tarnvel::testing {

/// A real HTTP server on a free loopback port. The handler runs on the server's own thread.
class LoopbackServer {
public:
    explicit LoopbackServer(http::Handler handler, http::Admission admission = {}, http::ServerLimits limits = {});
    ~LoopbackServer() { stop_.request(); }

    /// "http://127.0.0.1:port"
    const std::string& url() const { return url_; }

private:
    StopSource stop_;
    std::string url_;
    std::jthread thread_;
};

} // namespace tarnvel::testing
