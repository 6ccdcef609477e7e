#pragma once
// Every HTTP call to a back-end runs on one libcurl multi loop: a waiting call
// holds no thread, and thousands of them cost only their buffers. The same
// loop keeps timers (retry pauses, keep-alive ticks) and watches file
// descriptors for the server (a client that hangs up while its call waits).

#include "common/log.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::gw {

using Clock = std::chrono::steady_clock;

enum class Failure {
    None,           // an HTTP reply arrived in full (any status)
    Connect,        // refused, unreachable, name not resolved
    NoDescriptor,   // the gateway had no file descriptor left for the connection
    ConnectTimeout, // no connection within the connect time-out
    Idle,           // no byte from the back-end for the idle limit
    Deadline,       // the call's overall cap passed
    TooLarge,       // head or body over its bound
    Tls,            // the TLS handshake or the peer's certificate failed
    Transport,      // reset, cut short, ...
    Cancelled,      // cancel() was called
};

struct TransferSpec
{
    std::string method = "POST"; // "POST", "GET" or one without a body ("DELETE")
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    std::string body;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds idle_timeout{25000};
    // Until the back-end's first byte, this limit instead (a model being loaded, a
    // request queued behind others); zero: idle_timeout from the start.
    std::chrono::milliseconds first_byte_timeout{0};
    Clock::time_point deadline = Clock::time_point::max();
    size_t max_body_bytes = 8 * 1024 * 1024; // collected bodies; on_body bounds its own
    size_t max_head_bytes = 64 * 1024;
    // Never through a proxy (a back-end on this machine is out of a proxy's reach);
    // otherwise the *_proxy variables apply.
    bool direct = false;
};

struct TransferResult
{
    Failure failure = Failure::None;
    int status = 0;
    std::string content_type;
    std::string retry_after;
    std::string body;      // empty when the body went to on_body
    std::string detail;    // what went wrong, for Transport
    std::string redirect;  // where a 3xx reply points (never followed)
    bool any_byte = false; // the back-end sent at least one byte
};

struct TransferHandlers
{
    // Any bytes from the back-end (head or body). Optional.
    std::function<void()> on_progress;
    // Body bytes of a 2xx reply, as they arrive; return false to abort the
    // transfer (it then ends as Transport with the detail given), or false with
    // an empty detail when the reply is whole already (a stream's end marker):
    // it then ends as a reply without failure, whatever the back-end still holds
    // open. When unset, bodies are collected into TransferResult::body.
    std::function<bool(std::string_view data, std::string *why)> on_body;
    // Exactly once, on the loop's thread, whichever way the transfer ends.
    std::function<void(TransferResult)> on_done;
};

class EventLoop
{
public:
    using Id = uint64_t;

    // `log` hears of a handler that threw (the loop goes on without it).
    explicit EventLoop(Log log = Log());
    // Ends every transfer as close() does, reporting each as Cancelled on the loop's
    // thread (its owners may be waiting on the report), and runs no further timer.
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // All of these are safe from any thread, including from the callbacks.
    Id start(TransferSpec spec, TransferHandlers handlers);
    // Ends the transfer (its connection is closed, so the back-end sees the
    // client go); on_done then reports Cancelled. A finished id is ignored.
    void cancel(Id id);
    // Runs fn on the loop thread at `when` (or soon after), unless
    // cancel_timer(id) came first; a timer costs memory until either.
    Id at(Clock::time_point when, std::function<void()> fn);
    void cancel_timer(Id id);
    // What a watch waits for: bytes or an end of input (Readable), or only a
    // reset or a hang-up of both directions (Reset), for a socket whose peer
    // has stopped sending, which stays readable.
    enum class Until { Readable, Reset };
    // Calls on_ready once on the loop thread when fd gets there (watch again
    // to go on watching), unless unwatch(key) came first. One fd per key. The
    // fd must stay open until it fired or was unwatched.
    void watch(uint64_t key, int fd, std::function<void()> on_ready, Until until = Until::Readable);
    void unwatch(uint64_t key);

    // Ends every transfer with Cancelled and makes later ones end so at once;
    // for shutting down while other threads may still wait on results.
    void close();

    // Transfers under way, and timers waiting (for tests and benchmarks).
    size_t active() const;
    size_t timers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ondrel::gw
