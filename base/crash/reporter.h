#pragma once

#include "base/log.h"

#include <memory>

namespace tarnvel {

struct CrashReportSettings {
    /// "https://key@host/project"
    std::string endpoint;
    std::string release;
    std::string environment;
};

/// Sends error reports to an ingest service in Sentry's envelope protocol. Each carries a stack trace, the tags and
/// the last breadcrumbs, and has passed `scrub_event`. While a reporter lives it also reports an exception that
/// ends the process. Any thread may use it.
class CrashReporter {
public:
    /// Null when the endpoint does not parse.
    static std::unique_ptr<CrashReporter> start(CrashReportSettings settings);

    /// Waits up to two seconds for the reports that are not yet delivered.
    ~CrashReporter();

    void set_tag(std::string_view key, std::string value);
    void report(const Error& error);

    /// Errors become reports; warnings and information become breadcrumbs. It may outlive the reporter.
    LogSink log_sink() const;

private:
    class Client;

    explicit CrashReporter(std::shared_ptr<Client> client);

    std::shared_ptr<Client> client_;
};

} // namespace tarnvel
