#include "base/async/blocking.h"
#include "base/json/codec.h"
#include "daemon/cli/commands.h"
#include "daemon/cli/output.h"
#include "daemon/client/discovery.h"
#include "daemon/client/operations.h"
#include "daemon/client/share_controls.h"

namespace tarnvel::daemon {
namespace {

std::string size_text(uint64_t bytes) {
    for (const auto& [unit, name] : {std::pair{1U << 30, "GB"}, {1U << 20, "MB"}, {1U << 10, "KB"}}) {
        if (bytes >= unit) {
            return fmt::format("{:.1f} {}", static_cast<double>(bytes) / unit, name);
        }
    }
    return fmt::format("{} B", bytes);
}

OutputLines describe_summary(const Json& summary) {
    OutputLines lines{fmt::format("{} recording(s), {} on disk", count_or_zero(summary["count"]),
                                  size_text(count_or_zero(summary["total_bytes"])))};
    if (const auto directory = summary["dir_path"].as_string()) {
        lines.push_back(fmt::format("  {}", *directory));
    }
    return lines;
}

OutputLines describe_cleared(const Json& counts) {
    std::string line = fmt::format("deleted {} recording(s)", count_or_zero(counts["deleted"]));
    if (const uint64_t failed = count_or_zero(counts["file_errors"]); failed > 0) {
        line += fmt::format("; {} file(s) could not be removed", failed);
    }
    return {line};
}

Result<Json> share_body(const RecordingShareArgs& args) {
    TRY_ASSIGN(Json body, share_control_members(args));
    body.set("visibility", args.visibility);
    if (!args.invite.empty()) {
        body.set("invited_emails", args.invite);
    }
    if (args.expires) {
        body.set("expires_at", *args.expires);
    }
    return body;
}

/// Written in place, not moved there: the path may be a pipe, a device or a link.
Result<> save(const fs::path& path, std::string_view bytes) {
    TRY_ASSIGN(File file, File::create(path));
    return file.write(bytes);
}

Task<Result<>> run(DaemonClient client, RecordingDownloadArgs args) {
    CO_TRY_ASSIGN(auto request, call_request(client, "GET", args.call_id, "recording"));
    CO_TRY_ASSIGN(auto response, co_await send_api_request(std::move(request)));
    CO_TRY_ASSIGN(const auto wav, with_context(co_await read_body(std::move(response)), "downloading the recording"));
    const fs::path path = args.out.value_or(args.call_id + ".wav");
    CO_TRY(with_context(co_await run_blocking("saving the recording", [&] { return save(path, wav); }), "writing {}",
                        path));
    co_return print_line(fmt::format("saved {} ({} bytes)", path, wav.size()));
}

Task<Result<>> run(DaemonClient client, RecordingDeleteArgs args) {
    CO_TRY_ASSIGN(auto request, call_request(client, "DELETE", args.call_id, "recording"));
    CO_TRY_ASSIGN(const Json answer, co_await request_optional_json(std::move(request)));
    co_return print_line(answer["deleted"].as_bool() == true ? "deleted recording" : "no recording to delete");
}

Task<Result<>> run(DaemonClient client, RecordingSummaryArgs args) {
    co_return print_answer(co_await get_json(client, "/recordings/summary"), args.json, describe_summary);
}

Task<Result<>> run(DaemonClient client, RecordingClearArgs args) {
    co_return print_answer(co_await request_json(api_request(client, "DELETE", "/recordings")), args.json,
                           describe_cleared);
}

Task<Result<>> run(DaemonClient client, RecordingShareArgs args) {
    CO_TRY_ASSIGN(const Json body, share_body(args));
    CO_TRY_ASSIGN(auto request, call_request(client, "POST", args.call_id, "share", body));
    co_return print_answer(co_await request_json(std::move(request)), args.json, [&](const Json& share) {
        return OutputLines{fmt::format("shared ({}): {}", text_or(share["visibility"], args.visibility),
                                       text_or(share["share_url"], ""))};
    });
}

Task<Result<>> run(DaemonClient client, RecordingUnshareArgs args) {
    CO_TRY_ASSIGN(const std::string outcome, co_await stop_sharing(client, args.call_id));
    co_return print_line(outcome);
}

} // namespace

Task<Result<int>> run_recording_command(RecordingCommand command) {
    if (const auto* share = std::get_if<RecordingShareArgs>(&command);
        share && share->visibility == "public" && !share->yes) {
        co_return fail("refusing to create a public link without --yes. Public means anyone with the link can listen "
                       "to this call — calls often contain personal details like phone numbers or payment information. "
                       "Re-run with --yes if that's what you want.");
    }
    CO_TRY_ASSIGN(const DaemonClient client, co_await connect_to_daemon());
    CO_TRY(co_await std::visit([&](const auto& chosen) { return run(client, chosen); }, command));
    co_return EXIT_SUCCESS;
}

} // namespace tarnvel::daemon
