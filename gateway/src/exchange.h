#pragma once
// One request from the app, from its first header to its log line, on top of
// libmicrohttpd: the body read within its bound, the connection set aside
// (suspended) while a back-end works, the answer sent as is when it comes
// quickly, or as a streamed 200 kept alive with spaces when it takes longer,
// and the back-end call ended when the app hangs up.

#include "backends.h"
#include "config.h"
#include "engine.h"
#include "log.h"
#include "slow_clients.h"

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace ondrel::gw {

enum class Route { Translate, Gpt, Healthz, Metrics, NotFound };

// The path as counted in the metrics: the protocol's own, or "other".
const char *route_label(Route route);

// What the app reads: HTTP status and {"code": status, "msg": ...}.
struct Reply
{
    int status = 200;
    std::string body;
    bool www_authenticate = false;
    std::string content_type; // empty: JSON
    std::string engine;       // what answered without a back-end call ("cache"), for the log

    static Reply ok(const nlohmann::json &msg);
    static Reply error(int code, const std::string &message);
};

// The protocol side, implemented by the gateway.
class ExchangeHost
{
public:
    virtual ~ExchangeHost() = default;
    // Before the body is read: a reply ends the request there (its body is
    // never read), nullopt lets the body in.
    virtual std::optional<Reply> admit(MHD_Connection *c, Route route) = 0;
    // The whole body: an answer now, or a back-end call under way that
    // reports to the observer.
    virtual std::variant<Reply, std::shared_ptr<CallHandle>> serve(Route route, const std::string &body,
                                                                   CallObserver observer) = 0;
    virtual Reply reply_for(const BackendResult &result, Route route) = 0;
    // The request is over; code 0: no reply was sent.
    virtual void finished(Route route, int code) = 0;
};

class ExchangeSet
{
public:
    ExchangeSet(ExchangeHost &host, Engine &engine, SlowClients &slow, Log log, const Config &config);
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

private:
    struct Exchange;
    friend struct Exchange;

    MHD_Result start(MHD_Connection *c, const char *url, const char *method, void **con_cls);
    MHD_Result refuse_too_large(MHD_Connection *c, const std::shared_ptr<Exchange> &ex);
    MHD_Result body_complete(MHD_Connection *c, const std::shared_ptr<Exchange> &ex);
    MHD_Result resumed(MHD_Connection *c, const std::shared_ptr<Exchange> &ex);
    static std::string log_line(const Exchange &ex, MHD_RequestTerminationCode toe);

    ExchangeHost &host_;
    Engine &engine_;
    SlowClients &slow_;
    Log log_;
    const Config &config_;

    std::atomic<bool> closing_{false};
    std::mutex live_mutex_;
    uint64_t next_key_ = 1;
    std::unordered_map<uint64_t, std::weak_ptr<Exchange>> live_;
};

} // namespace ondrel::gw
