#pragma once
// Deadlines for a request's head and for its body. libmicrohttpd only knows
// an idle time-out, which a client sending one byte every few seconds never
// reaches; such clients would hold their connections for ever. A connection
// past its deadline has its socket shut down, and the server then closes it
// as it would any connection whose peer went away.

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

    // libmicrohttpd's connection notice (MHD_OPTION_NOTIFY_CONNECTION).
    void on_connection(MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code);
    // The head of the connection's current request is in; its body's clock starts.
    void head_done(MHD_Connection *c);
    // Its body is in too (or will not be read): no deadline until the next request.
    void body_done(MHD_Connection *c);
    // A request ended and the connection stays open: the next head's clock starts.
    void request_done(MHD_Connection *c);

private:
    enum class Stage { Head, Body, Served };
    struct Tracked
    {
        uint64_t id = 0;
        int fd = -1;
        Stage stage = Stage::Head;
        uint64_t generation = 0; // bumped on every change, so stale timers do nothing
        EventLoop::Id timer = 0; // the deadline pending, cancelled when it no longer applies
    };

    void enter(MHD_Connection *c, Stage stage);
    void arm(uint64_t id, uint64_t generation, std::chrono::milliseconds after);
    void fire(uint64_t id, uint64_t generation);

    EventLoop &loop_;
    std::chrono::milliseconds head_deadline_;
    std::chrono::milliseconds body_deadline_;
    std::mutex mutex_;
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, Tracked> tracked_;
};

} // namespace ondrel::gw
