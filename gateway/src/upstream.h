#pragma once
// Calls to one back-end over the shared engine: its base URL, the single retry
// that is safe without double work, and the diagnostics that name it.

#include "config.h"
#include "engine.h"
#include "log.h"
#include "url.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ondrel::gw {

struct UpstreamResult : TransferResult
{
    std::vector<int> attempts; // HTTP status per attempt, 0 when none arrived
};

struct UpstreamSpec
{
    Url base;
    std::string label;  // "LLM back-end", for messages
    std::string advice; // what to do, for the "cannot reach" line
};

// How long one call may take: no byte for `idle` ends it, and so does `deadline`.
struct CallLimits
{
    std::chrono::milliseconds idle{25000};
    Clock::time_point deadline = Clock::time_point::max();
};

struct UpstreamHandlers
{
    std::function<void()> on_progress;                                    // optional
    std::function<bool(std::string_view data, std::string *why)> on_body; // optional: 2xx bodies as they arrive
    std::function<void(UpstreamResult)> on_done;
};

// Ends a call in flight; the call's on_done then reports Cancelled.
class CallHandle
{
public:
    virtual ~CallHandle() = default;
    virtual void cancel() = 0;
};

class Upstream
{
public:
    Upstream(UpstreamSpec spec, Engine &engine, const Timing &timing, size_t max_reply_bytes, Log log);

    // POST base.path + path. Retried once, only when no connection could be
    // made or the back-end refused with 429/503 (it did no work), and only
    // when the retry can start within the call's limits.
    std::shared_ptr<CallHandle> post(const std::string &path, std::vector<std::string> headers, std::string body,
                                     CallLimits limits, UpstreamHandlers handlers);

    // One GET without retry that waits for its result (start-up probe only).
    UpstreamResult get_and_wait(const std::string &path, std::vector<std::string> headers, Clock::time_point deadline);

    const Url &base() const { return spec_.base; }
    size_t max_reply_bytes() const { return max_reply_bytes_; }
    // "cannot reach LLM back-end at URL — start it or set ONDREL_LLM_URL"
    std::string unreachable_line() const;

private:
    struct Op;
    void attempt(const std::shared_ptr<Op> &op);

    UpstreamSpec spec_;
    Engine &engine_;
    Timing timing_;
    size_t max_reply_bytes_;
    Log log_;
};

// Seconds from a Retry-After header in its delta-seconds form; -1 otherwise.
long retry_after_seconds(const std::string &value);

} // namespace ondrel::gw
