/*
 * Serves MCP over standard input and output, one JSON-RPC message per line. run_mcp_server reads a
 * line, answer_mcp_line parses it and decides whether a reply is due, and answer_request picks the
 * answer by method. The next line is read only after the reply is written, so replies keep the
 * order of the requests and a slow tool call holds up those behind it. Standard output carries the
 * protocol, so nothing else may be printed there.
 */
#include "daemon/mcp/server.h"

#include "base/async/blocking.h"
#include "base/c_handle.h"
#include "base/files.h"
#include "daemon/build_settings.h"
#include "daemon/mcp/catalogue.h"
#include "daemon/mcp/tools.h"

#include <unistd.h>

#include <cstdio>

namespace tarnvel::daemon {
namespace {

constexpr std::string_view default_protocol_version = "2025-06-18";
constexpr int parse_error = -32700;
constexpr int method_not_found = -32601;

Json mcp_result_reply(const Json& id, const Json& result) {
    return Json::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

Json mcp_error_reply(const Json& id, int code, std::string_view message) {
    return Json::object(
        {{"jsonrpc", "2.0"}, {"id", id}, {"error", Json::object({{"code", code}, {"message", message}})}});
}

/// A failure is a result too, so that the assistant gets to read it.
Json mcp_tool_result(const Result<std::string>& outcome) {
    const Json content = Json::object({{"type", "text"}, {"text", outcome ? *outcome : outcome.error().chain()}});
    return Json::object({{"content", Json::array({content})}, {"isError", !outcome}});
}

// Returns the protocol version the client asked for, whatever it is; the default steps in only
// when the field holds no string.
Json initialize_result(const Json& params) {
    return Json::object({
        {"protocolVersion", params["protocolVersion"].as_string().value_or(default_protocol_version)},
        {"capabilities", Json::object({{"tools", Json::object({{"listChanged", false}})}})},
        {"serverInfo", Json::object({{"name", "tarnvel-voice"}, {"version", build_settings.version}})},
        {"instructions",
         "Place and manage phone calls through Tarnvel Voice. The desktop app must be running with Settings → "
         "Automation turned on; if a tool reports it isn't reachable, tell the user to enable that."},
    });
}

// The parameters are taken by value so that they live in the coroutine frame while a tool call is
// awaited.
Task<Json> answer_request(Json id, std::string method, Json params) {
    if (method == "ping") {
        co_return mcp_result_reply(id, Json::object());
    }
    if (method == "initialize") {
        co_return mcp_result_reply(id, initialize_result(params));
    }
    if (method == "tools/list") {
        co_return mcp_result_reply(id, Json::object({{"tools", mcp_tool_list()}}));
    }
    if (method == "tools/call") {
        const std::string name(params["name"].as_string().value_or(""));
        co_return mcp_result_reply(id, mcp_tool_result(co_await call_mcp_tool(name, params["arguments"])));
    }
    co_return mcp_error_reply(id, method_not_found, "method not found: " + method);
}

/// Nothing at the end of the input.
Result<std::optional<std::string>> read_input_line() {
    char* data = nullptr;
    size_t capacity = 0;
    const ssize_t size = ::getline(&data, &capacity, stdin);
    // Takes ownership only after getline, which allocates the buffer and may move it. The buffer
    // has to be freed even when the read fails.
    const CHandle<char, std::free> owner(data);
    if (size < 0) {
        // getline returns -1 both at the end of the input and on an error; feof tells them apart.
        if (!std::feof(stdin)) {
            return fail(os_error());
        }
        return std::nullopt;
    }
    return std::string(data, size);
}

/// The reply, unless the line calls for none. A line that is not valid UTF-8 is no JSON either: it was read whole, and
/// the next one is served.
Task<std::optional<Json>> answer_mcp_line(std::string line) {
    if (trim(line).empty()) {
        co_return std::nullopt;
    }
    const auto message = Json::parse(line);
    if (!message) {
        // The id is null because none can be read from a line that does not parse.
        co_return mcp_error_reply(nullptr, parse_error, "parse error");
    }
    const auto method = (*message)["method"].as_string();
    const Json* id = message->find("id");
    // A message without an id gets no reply, even if its method is unknown; one whose id is null
    // does get one.
    if (!method || method->starts_with("notifications/") || !id) {
        co_return std::nullopt;
    }
    co_return co_await answer_request(*id, std::string(*method), (*message)["params"]);
}

} // namespace

Task<Result<int>> run_mcp_server() {
    while (true) {
        CO_TRY_ASSIGN(auto line,
                      with_context(co_await run_blocking("reading a line", read_input_line), "reading MCP stdin"));
        if (!line) {
            co_return EXIT_SUCCESS;
        }
        if (const auto reply = co_await answer_mcp_line(std::move(*line))) {
            // The newline ends the message for the reader. A failed write ends the server with an
            // error.
            CO_TRY(with_context(write_all(STDOUT_FILENO, reply->sorted().dump() + '\n'), "writing MCP message"));
        }
    }
}

} // namespace tarnvel::daemon
