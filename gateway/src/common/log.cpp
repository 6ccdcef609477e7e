/*
 * Puts a UTC time in front of each diagnostic and hands it to the sink, or to standard error when
 * the sink is empty. Copies of a Log share one State, and so one sink. log_current_exception
 * rethrows the exception being handled to learn its type, so it has to be called while one is
 * being handled.
 */
#include "common/log.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace ondrel::gw {

struct Log::State
{
    LogSink sink;
};

Log::Log(LogSink sink) : state_(std::make_shared<State>())
{
    state_->sink = std::move(sink);
}

void Log::line(const std::string &text) const
{
    std::string out = utc_timestamp();
    out += ' ';
    out += text;
    // The sink gets the line without a line feed; one is added only for standard error.
    if (state_->sink) {
        state_->sink(out);
        return;
    }
    out += '\n';
    // One write() per line and no lock: a line this short goes out whole, and
    // workers never queue behind each other to log.
    size_t off = 0;
    while (off < out.size()) {
        const ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
}

std::string utc_timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // The padding keeps the width fixed: 7 ms is written as .007Z.
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(millis));
    return buf;
}

void log_current_exception(const Log &log, const char *where) noexcept
{
    try {
        try {
            // The JSON exception type derives from std::exception, so its handler must stand
            // first; otherwise e.what() would be logged.
            throw;
        } catch (const nlohmann::json::exception &e) {
            log.line(std::string("internal error in ") + where + ": JSON exception " + std::to_string(e.id));
        } catch (const std::exception &e) {
            log.line(std::string("internal error in ") + where + ": " + e.what());
        } catch (...) {
            log.line(std::string("internal error in ") + where);
        }
    } catch (...) {
        // Logging itself failed (no memory): nothing more to do.
    }
}

} // namespace ondrel::gw
