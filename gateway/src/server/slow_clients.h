#pragma once
// Deadlines for a request's head and for its body. libmicrohttpd only knows
// an idle time-out, which a client sending one byte every few seconds never
// reaches; such clients would hold their connections for ever. A connection
// past its deadline has its socket shut down, and the server then closes it
// as it would any connection whose peer went away. A client that closed its
// side with its request unfinished is let go within a sweep or two: the
// server misses that end when it arrives together with the last bytes.

#include "transport/event_loop.h"

#include <microhttpd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ondrel::gw {

class SlowClients
{
public:
    SlowClients(EventLoop &loop, std::chrono::milliseconds head_deadline, std::chrono::milliseconds body_deadline);
    SlowClients(const SlowClients &) = delete;
    SlowClients &operator=(const SlowClients &) = delete;

    // libmicrohttpd's connection notice (MHD_OPTION_NOTIFY_CONNECTION).
    void on_connection(MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code);
    // The head of the connection's current request is in; its body's clock starts.
    void head_done(MHD_Connection *c);
    // Its body is in too (or will not be read): no deadline until the next request.
    void body_done(MHD_Connection *c);
    // A request ended and the connection stays open: the next head's clock starts.
    // While draining, such a connection is closed instead (see close_idle).
    void request_done(MHD_Connection *c);
    // The request line of the connection's next request is in (libmicrohttpd's
    // URI log callback): the connection is no longer idle.
    void line_seen(MHD_Connection *c);

    // The server drains: every connection waiting for a next request with
    // nothing of one received is shut down, now and whenever another becomes
    // so. Bytes already in the socket are a request in flight: it is served,
    // and its reply closes the connection.
    void close_idle();

private:
    enum class Stage { Head, Body, Served };
    struct Tracked
    {
        uint64_t id = 0;
        int fd = -1;
        Stage stage = Stage::Head;
        uint64_t generation = 0; // bumped on every change, so stale timers do nothing
        EventLoop::Id timer = 0; // the deadline pending, cancelled when it no longer applies
        uint64_t ended_seen = 0; // generation + 1 when a sweep found its input ended and all of it read
        bool begun = false;      // a request line came in since the last request ended
    };

    void enter(MHD_Connection *c, Stage stage);
    void arm(uint64_t id, uint64_t generation, std::chrono::milliseconds after);
    void fire(uint64_t id, uint64_t generation);
    void sweep();
    void sweep_soon_locked();
    Tracked *find_locked(MHD_Connection *c);
    static void close_if_idle(const Tracked &t);

    EventLoop &loop_;
    std::chrono::milliseconds head_deadline_;
    std::chrono::milliseconds body_deadline_;
    std::chrono::milliseconds sweep_every_;
    std::mutex mutex_;
    EventLoop::Id sweep_timer_ = 0;
    bool draining_ = false;
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, Tracked> tracked_;
};

} // namespace ondrel::gw
