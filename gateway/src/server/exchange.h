#pragma once
// One request from the app, from its first header to its log line, on top of
// libmicrohttpd: the body read within its bound, the connection set aside
// (suspended) while a back-end works, the answer sent as is when it comes
// quickly, or as a streamed 200 kept alive with spaces when it takes longer,
// and the back-end call ended when the app hangs up.

#include "common/log.h"
#include "config/config.h"
#include "server/client_caps.h"
#include "server/reply.h"
#include "server/routes.h"
#include "server/slow_clients.h"
#include "transport/call.h"
#include "transport/event_loop.h"

#include <microhttpd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace ondrel::gw {

// What the protocol side may look at before the body is read.
struct RequestHead
{
    const char *authorization = nullptr; // the header's value, or null
    size_t authorization_size = 0;       // in bytes (a value may hold a NUL)
};

// Who sends a request, once admitted: a name from the keys file and the id of
// the key it came with, or "-" (the shared token, or no token required) and
// no key. Never the token itself.
struct Caller
{
    std::string user;
    std::string key;
};

// The protocol side (the app's endpoints), implemented by the api.
class ExchangeHost
{
public:
    virtual ~ExchangeHost() = default;
    // Before the body is read: a reply ends the request there (its body is
    // never read), nullopt lets the body in. *caller: who asks, once known;
    // a refused key's id may be set without a user.
    virtual std::optional<Reply> admit(Route route, const RequestHead &head, Caller *caller) = 0;
    // The whole body: an answer now, or a back-end call under way that
    // reports to the observer.
    virtual std::variant<Reply, std::shared_ptr<CallHandle>> serve(Route route, const Caller &caller,
                                                                   const std::string &body, CallObserver observer) = 0;
    virtual Reply reply_for(const CallResult &result, Route route) = 0;
    // The request is over; code 0: no reply was sent. caller.user: empty
    // when it was never known.
    virtual void finished(Route route, const Caller &caller, int code) = 0;
};

class ExchangeSet
{
public:
    ExchangeSet(ExchangeHost &host, EventLoop &loop, SlowClients &slow, Log log, const Config &config,
                ClientCaps &caps);
    ~ExchangeSet();

    // libmicrohttpd's access handler and completion notice.
    MHD_Result on_request(MHD_Connection *c, const char *url, const char *method, const char *upload,
                          size_t *upload_size, void **con_cls);
    void on_completed(MHD_Connection *c, void **con_cls, MHD_RequestTerminationCode toe);

    // Ends every back-end call and hands every set-aside connection back to
    // the server, so the daemon can stop. New requests are refused from now on.
    void close_all();

    // Requests between their head and their end.
    size_t in_flight();

    // The server stops taking connections: requests still arriving on open
    // ones are served, and every reply queued from now on (also one to a
    // request begun before) closes its connection, so a load balancer moves
    // the next ones to another instance.
    void drain() { draining_ = true; }

private:
    struct Exchange;
    friend struct Exchange;

    // exchange.cpp: the head, the whole body served, the connection back
    // from being set aside, the end and its log line.
    MHD_Result start(MHD_Connection *c, const char *url, const char *method, void **con_cls);
    // Through a trusted proxy: the client it names counted in, or the reply
    // refusing a request over that client's cap.
    std::optional<Reply> count_proxied(MHD_Connection *c, Exchange &ex);
    MHD_Result body_complete(MHD_Connection *c, const std::shared_ptr<Exchange> &ex);
    MHD_Result resumed(MHD_Connection *c, const std::shared_ptr<Exchange> &ex);
    static std::string log_line(const Exchange &ex, MHD_RequestTerminationCode toe);
    // Whether the reply about to be queued ends its connection.
    bool closes(const Exchange &ex) const;

    // request_body.cpp: the body within its bound.
    MHD_Result read_body(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, const char *upload,
                         size_t *upload_size);
    // The 413 reply to a declared length over the bound, or nullopt.
    std::optional<Reply> declared_too_large(MHD_Connection *c) const;
    // A reply decided from the head: sent now, or once a small body is read and dropped.
    MHD_Result refuse_from_head(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, Reply reply);
    MHD_Result drop_refused_body(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, size_t *upload_size);
    MHD_Result refuse_too_large(MHD_Connection *c, const std::shared_ptr<Exchange> &ex);
    MHD_Result answer_unread(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, Reply reply);
    // A reply decided while a body arrives, past what is worth reading of it.
    MHD_Result answer_mid_body(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, Reply reply);

    // stream.cpp: the streamed 200 queued; never with the exchange's lock held,
    // as libmicrohttpd holds the response's lock while it reads from the exchange.
    MHD_Result queue_stream(MHD_Connection *c, const std::shared_ptr<Exchange> &ex);

    ExchangeHost &host_;
    EventLoop &loop_;
    SlowClients &slow_;
    Log log_;
    const Config &config_;
    ClientCaps &caps_;

    std::atomic<bool> closing_{false};
    std::atomic<bool> draining_{false};
    std::mutex live_mutex_;
    uint64_t next_key_ = 1;
    std::unordered_map<uint64_t, std::weak_ptr<Exchange>> live_;
};

} // namespace ondrel::gw
