#pragma once
// One request's state, shared by the files of the request state machine
// (exchange.cpp and those beside it); nothing outside server/ includes it.

#include "server/exchange.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

struct ExchangeSet::Exchange : std::enable_shared_from_this<Exchange>
{
    enum class Phase {
        Reading,   // headers seen, body arriving
        Waiting,   // set aside while the back-end works
        Ready,     // answer known, not yet queued
        Streaming, // committed to a streamed 200
        Sent,      // a complete reply is queued
        Closed,    // the app left or the server stops: nothing more is sent
    };

    ExchangeSet *set = nullptr;
    uint64_t key = 0;
    Route route = Route::NotFound;
    Clock::time_point start;
    const char *method = "-";
    std::string path;
    Caller caller;              // who asks, once admitted
    std::string proxied_client; // counted in the caps while the request lasts; empty: not counted
    int fd = -1;
    // A chunked body: its chunk framing is out of our sight (libmicrohttpd also
    // takes bare LFs), so nothing after it on this connection is trusted.
    bool close_after = false;

    // Reading: MHD thread only.
    std::string body;
    bool too_large = false;
    size_t discarded = 0;
    std::optional<Reply> refusal; // decided from the head, sent once the body is read and dropped

    std::mutex mutex;               // everything below
    MHD_Connection *conn = nullptr; // null once the server is done with it
    Phase phase = Phase::Reading;
    bool suspended = false;
    bool stream_queued = false;
    Reply reply;     // Ready / Sent
    std::string out; // Streaming: bytes for the app
    size_t out_pos = 0;
    bool out_done = false;   // the final object is in `out`
    bool progressed = false; // back-end bytes since the last keep-alive space
    bool client_left = false;
    // The app sends no more. It may still read (it half-closed) or be gone:
    // only a write tells, which a gone peer answers with a reset.
    bool end_of_input = false;
    std::shared_ptr<CallHandle> call;
    std::optional<CallResult> early; // reported before serve() returned
    bool call_done = false;
    int code = 0;              // what the app reads in "code"
    std::vector<int> statuses; // the back-end's, per attempt
    bool truncated = false;
    std::string answered_by; // the translator that answered
    size_t pieces = 0, pieces_cached = 0;
    // Pending timers, cancelled when the request ends so none outlives it.
    EventLoop::Id commit_timer = 0;
    EventLoop::Id keepalive_timer = 0;

    // exchange.cpp: the call's progress and result, and the reply queued.
    void sent(const Reply &reply);
    void on_progress();
    void on_done(CallResult r);
    // Takes the result into the reply; false when nobody waits for it any more.
    bool take_result_locked(CallResult r);

    // hang_up.cpp: the connection set aside while the back-end works, and
    // the app hanging up meanwhile.
    // Called with the mutex held, on the MHD thread, from a handler or reader.
    void suspend_locked();
    void watch_client();
    // Called with the mutex held, from any thread.
    void resume_locked();
    // The connection became readable while set aside: the app hung up or
    // half-closed, or (rarely) sent more bytes, which wait until we read again.
    void check_client();
    // The app's connection was reset after its input ended: it is gone.
    void client_gone();
    void leave_locked();

    // stream.cpp: the streamed 200 kept alive with spaces.
    // The answer is taking long: commit to a streamed 200 so the app's
    // per-read time-out restarts with every space we send.
    void commit();
    void commit_locked();
    void keepalive();
    void schedule_keepalive();
    // libmicrohttpd's content reader for the streamed reply.
    static ssize_t read_stream(void *cls, uint64_t, char *buf, size_t max);
    static void release_stream(void *cls);
};

} // namespace ondrel::gw
