#pragma once
// HTTP calls to one back-end: a small pool of keep-alive connections, a hard
// deadline per call and the single retry that is safe without double work.

#include "config.h"
#include "log.h"
#include "url.h"

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ondrel::gw {

using Clock = std::chrono::steady_clock;

// Stops an upstream exchange that is still running at its deadline. A read
// time-out alone bounds each wait, not the whole reply: an upstream that
// trickles bytes would keep the call alive past what the app will wait for.
//
// Each calling thread owns a slot, so arming and disarming touch no shared
// lock; while any call is armed, the watchdog looks at the slots every
// `tick` (a deadline fires at most one tick late) and sleeps otherwise.
class Watchdog {
public:
    struct Slot;

    explicit Watchdog(std::chrono::milliseconds tick = std::chrono::milliseconds(50));
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // One armed call per thread at a time.
    Slot *arm(Clock::time_point when, httplib::ClientImpl *client);
    // After this returns the watchdog no longer touches the client.
    // True when the deadline fired and the exchange was cut.
    bool disarm(Slot *slot);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

enum class Failure {
    None,           // an HTTP reply arrived (any status)
    Connect,        // refused, unreachable, name not resolved
    ConnectTimeout, // no connection within the connect time-out
    Deadline,       // the call's overall deadline passed
    Transport,      // reset, TLS failure, reply too large, ...
};

struct UpstreamResult {
    Failure failure = Failure::None;
    int status = 0;
    std::string body;
    std::string content_type;
    std::string detail;       // what went wrong, for Transport
    std::string retry_after;  // the Retry-After header of a 429/503 reply
    std::vector<int> attempts; // HTTP status per attempt, 0 when none arrived
};

struct UpstreamSpec {
    Url base;
    std::string label;    // "LLM back-end", for messages
    std::string advice;   // what to do, for the "cannot reach" line
};

class Upstream {
public:
    Upstream(UpstreamSpec spec, const Timing &timing, size_t max_reply_bytes, std::shared_ptr<Watchdog> watchdog,
             Log log);
    ~Upstream();

    // POST base.path + path. Retries once, only when no connection could be made
    // or the upstream refused with 429/503 (it did no work), and only when the
    // retry can start before the deadline.
    UpstreamResult post(const std::string &path, const httplib::Headers &headers, const std::string &body,
                        Clock::time_point deadline);

    // A single GET without retry, for the start-up probe.
    UpstreamResult get(const std::string &path, const httplib::Headers &headers, Clock::time_point deadline);

    const Url &base() const { return spec_.base; }
    // "cannot reach LLM back-end at URL — start it or set ONDREL_LLM_URL"
    std::string unreachable_line() const;

private:
    struct Idle {
        std::unique_ptr<httplib::ClientImpl> client;
        Clock::time_point since;
    };

    UpstreamResult attempt(const std::string &method, const std::string &path, const httplib::Headers &headers,
                           const std::string &body, Clock::time_point deadline);
    std::unique_ptr<httplib::ClientImpl> acquire();
    void release(std::unique_ptr<httplib::ClientImpl> client);

    UpstreamSpec spec_;
    Timing timing_;
    size_t max_reply_bytes_;
    std::shared_ptr<Watchdog> watchdog_;
    Log log_;

    std::mutex pool_mutex_;
    std::vector<Idle> idle_;
};

// Seconds from a Retry-After header in its delta-seconds form; -1 otherwise.
long retry_after_seconds(const std::string &value);

} // namespace ondrel::gw
