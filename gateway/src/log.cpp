#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace ondrel::gw {

struct Log::State {
    LogSink sink;
    std::mutex mutex; // keeps concurrent lines from interleaving on stderr
};

Log::Log(LogSink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Log::line(const std::string &text) const {
    std::string out = utc_timestamp();
    out += ' ';
    out += text;
    if (state_->sink) {
        state_->sink(out);
        return;
    }
    out += '\n';
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

std::string utc_timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(millis));
    return buf;
}

} // namespace ondrel::gw
