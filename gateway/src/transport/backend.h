#pragma once
// Calls to one back-end over the event loop: its base URL, the single retry
// that is safe without double work, and the diagnostics that name it.

#include "common/log.h"
#include "common/timing.h"
#include "transport/call.h"
#include "transport/event_loop.h"
#include "transport/url.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ondrel::gw {

struct BackendReply : TransferResult
{
    std::vector<int> attempts; // HTTP status per attempt, 0 when none arrived
};

struct BackendSpec
{
    Url base;
    std::string label;  // "LLM back-end", for messages
    std::string advice; // what to do, for the "cannot reach" line
};

struct BackendHandlers
{
    std::function<void()> on_progress;                                    // optional
    std::function<bool(std::string_view data, std::string *why)> on_body; // optional: 2xx bodies as they arrive
    std::function<void(BackendReply)> on_done;
};

class Backend
{
public:
    Backend(BackendSpec spec, EventLoop &loop, const Timing &timing, size_t max_reply_bytes, Log log);

    // POST base.path + path. Retried once, only when no connection could be
    // made or the back-end refused with 429/503 (it did no work), and only
    // when the retry can start within the call's limits; with a first-byte
    // limit, 429/503 are asked again for as long as it leaves time.
    std::shared_ptr<CallHandle> post(const std::string &path, std::vector<std::string> headers, std::string body,
                                     CallLimits limits, BackendHandlers handlers);
    // The same with another method ("GET", "DELETE"), for a vendor's
    // requests beside its translations; the retry rules are post()'s.
    std::shared_ptr<CallHandle> send(const std::string &method, const std::string &path,
                                     std::vector<std::string> headers, std::string body, CallLimits limits,
                                     BackendHandlers handlers);

    // One GET without retry that waits for its result (start-up probe only).
    BackendReply get_and_wait(const std::string &path, std::vector<std::string> headers, Clock::time_point deadline);

    // Transfers under way to this back-end (for /metrics).
    size_t in_flight() const;
    const Url &base() const { return spec_.base; }
    const std::string &label() const { return spec_.label; }
    size_t max_reply_bytes() const { return max_reply_bytes_; }
    // "cannot reach LLM back-end at URL — start it or set ONDREL_LLM_URL"
    std::string unreachable_line() const;
    // Logs that a call found no file descriptor for its connection.
    void note_descriptor_shortage();

private:
    struct Op;
    void attempt(const std::shared_ptr<Op> &op);
    void tick(const std::shared_ptr<Op> &op, unsigned generation);

    BackendSpec spec_;
    EventLoop &loop_;
    Timing timing_;
    size_t max_reply_bytes_;
    Log log_;
    std::atomic<size_t> in_flight_{0};
    std::atomic<int64_t> descriptors_noted_ms_{-1}; // when the shortage was last logged
};

// Seconds from a Retry-After header in its delta-seconds form; -1 otherwise.
long retry_after_seconds(const std::string &value);

} // namespace ondrel::gw
