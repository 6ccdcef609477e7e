#pragma once
// One-line diagnostics on stderr (or a sink the embedding code provides).
// Nothing that reaches this log may contain user text or secrets.

#include <functional>
#include <memory>
#include <string>

namespace ondrel::gw {

using LogSink = std::function<void(const std::string &line)>;

class Log
{
public:
    // An empty sink writes to stderr.
    explicit Log(LogSink sink = {});

    // Prefixes the line with a UTC time stamp and writes it atomically.
    void line(const std::string &text) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// "2024-05-01T12:00:00.123Z"
std::string utc_timestamp();

// For a catch (...) block: logs the exception being handled as "internal
// error in <where>: ...". A JSON error's text can quote outside input (a
// request, a back-end's reply), so only its id is logged.
void log_current_exception(const Log &log, const char *where) noexcept;

} // namespace ondrel::gw
