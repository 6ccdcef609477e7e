#include "server/exchange_state.h"

#include "common/text.h"
#include "server/framing.h"

#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace ondrel::gw {

namespace {

RequestHead head_of(MHD_Connection *c)
{
    RequestHead head;
    if (MHD_lookup_connection_value_n(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION,
                                      std::strlen(MHD_HTTP_HEADER_AUTHORIZATION), &head.authorization,
                                      &head.authorization_size)
        != MHD_YES)
        head.authorization = nullptr;
    return head;
}

// Every line of a header as one list, or nullopt when there is none: a
// proxy may add a line of its own rather than extend the client's, and
// libmicrohttpd keeps the lines apart.
std::optional<std::string> all_lines(MHD_Connection *c, const char *name)
{
    struct Lines
    {
        const char *name;
        std::optional<std::string> joined;
    } lines{name, std::nullopt};
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void *cls, MHD_ValueKind, const char *key, const char *value) {
            auto *l = static_cast<Lines *>(cls);
            if (strcasecmp(key, l->name) == 0) {
                if (l->joined)
                    *l->joined += ", ";
                else
                    l->joined.emplace();
                *l->joined += value ? value : "";
            }
            return MHD_YES;
        },
        &lines);
    return lines.joined;
}

std::string format_statuses(const std::vector<int> &statuses)
{
    if (statuses.empty())
        return "-";
    std::string out;
    for (int s : statuses) {
        if (!out.empty())
            out += ',';
        out += s ? std::to_string(s) : std::string("none");
    }
    return out;
}

} // namespace

void ExchangeSet::Exchange::sent(const Reply &reply)
{
    std::lock_guard<std::mutex> lock(mutex);
    phase = Phase::Sent;
    code = reply.status;
    answered_by = reply.vendor;
}

void ExchangeSet::Exchange::on_progress()
{
    std::lock_guard<std::mutex> lock(mutex);
    progressed = true;
}

void ExchangeSet::Exchange::on_done(CallResult r)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (phase == Phase::Reading) {
        // Reported from inside serve() (an answer known at once): body_complete takes it
        // when serve() returns, before the connection would be set aside.
        early = std::move(r);
        return;
    }
    if (take_result_locked(std::move(r)))
        resume_locked();
}

bool ExchangeSet::Exchange::take_result_locked(CallResult r)
{
    call_done = true;
    statuses = r.statuses;
    truncated = r.truncated;
    answered_by = r.vendor;
    pieces = r.pieces;
    pieces_cached = r.pieces_cached;
    if (phase != Phase::Waiting && phase != Phase::Streaming)
        return false; // the app left, or the server stops
    code = r.code;
    const Reply answer = set->host_.reply_for(r, route);
    if (phase == Phase::Waiting) {
        reply = answer;
        phase = Phase::Ready;
    } else {
        out += answer.body;
        out_done = true;
    }
    return true;
}

ExchangeSet::ExchangeSet(ExchangeHost &host, EventLoop &loop, SlowClients &slow, Log log, const Config &config,
                         ClientCaps &caps)
    : host_(host),
      loop_(loop),
      slow_(slow),
      log_(std::move(log)),
      config_(config),
      caps_(caps)
{}

ExchangeSet::~ExchangeSet() = default;

MHD_Result ExchangeSet::on_request(MHD_Connection *c, const char *url, const char *method, const char *upload,
                                   size_t *upload_size, void **con_cls)
{
    if (!*con_cls)
        return start(c, url, method, con_cls);
    const std::shared_ptr<Exchange> ex = *static_cast<std::shared_ptr<Exchange> *>(*con_cls);
    if (ex->refusal)
        return drop_refused_body(c, ex, upload_size);
    bool reading = false;
    {
        std::lock_guard<std::mutex> lock(ex->mutex);
        reading = ex->phase == Exchange::Phase::Reading;
    }
    if (!reading)
        return resumed(c, ex);
    return read_body(c, ex, upload, upload_size);
}

MHD_Result ExchangeSet::start(MHD_Connection *c, const char *url, const char *method, void **con_cls)
{
    auto ex = std::make_shared<Exchange>();
    ex->set = this;
    ex->start = Clock::now();
    ex->method = [method] {
        for (const char *known : {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"})
            if (std::strcmp(method, known) == 0)
                return known;
        return "-";
    }();
    ex->path = url;
    ex->route = route_of(method, ex->path);
    ex->conn = c;
    if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
        ex->fd = info->connect_fd;
    {
        std::lock_guard<std::mutex> lock(live_mutex_);
        ex->key = next_key_++;
        live_.emplace(ex->key, ex);
    }
    *con_cls = new std::shared_ptr<Exchange>(ex);
    slow_.head_done(c);

    ex->close_after = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
    std::optional<Reply> early = ambiguous_framing(c);
    if (!early && caps_.proxied())
        early = count_proxied(c, *ex);
    if (!early && closing_)
        early = Reply::error(503, "gateway is stopping");
    else if (!early)
        early = host_.admit(ex->route, head_of(c), &ex->caller);
    if (!early && (ex->route == Route::Translate || ex->route == Route::Gpt)
        && !is_json_content_type(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE)))
        early = Reply::error(400, "body must be JSON (Content-Type: application/json)");
    if (!early && ex->route != Route::Healthz && ex->route != Route::NotFound)
        early = declared_too_large(c);
    if (!early)
        return MHD_YES;
    return refuse_from_head(c, ex, std::move(*early));
}

std::optional<Reply> ExchangeSet::count_proxied(MHD_Connection *c, Exchange &ex)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string peer = info ? address_text(info->client_addr) : std::string();
    if (peer.empty() || !caps_.is_trusted(peer))
        return std::nullopt; // its connection is counted already
    // A request that names no client is the proxy's own (a health check).
    const std::optional<std::string> forwarded = all_lines(c, "Forwarded");
    const std::optional<std::string> x_forwarded_for = all_lines(c, "X-Forwarded-For");
    const std::string client = forwarded_client(forwarded ? forwarded->c_str() : nullptr,
                                                x_forwarded_for ? x_forwarded_for->c_str() : nullptr, caps_.trusted())
                                   .value_or(peer);
    if (!caps_.enter(client))
        return Reply::error(429, "too many requests at once from one address");
    ex.proxied_client = client;
    return std::nullopt;
}

MHD_Result ExchangeSet::body_complete(MHD_Connection *c, const std::shared_ptr<Exchange> &ex)
{
    slow_.body_done(c);
    std::string body;
    body.swap(ex->body);
    std::weak_ptr<Exchange> weak = ex;
    CallObserver observer;
    observer.progress = [weak] {
        if (auto e = weak.lock())
            e->on_progress();
    };
    observer.done = [weak](CallResult r) {
        if (auto e = weak.lock())
            e->on_done(std::move(r));
    };
    // serve() runs without the exchange's lock, which the call's own report takes: a
    // result that comes before serve() returns is kept (on_done) and answered below.
    auto outcome = host_.serve(ex->route, ex->caller, body, std::move(observer));
    std::unique_lock<std::mutex> lock(ex->mutex);
    if (auto *reply = std::get_if<Reply>(&outcome)) {
        reply->close = closes(*ex);
        ex->phase = Exchange::Phase::Sent;
        ex->code = reply->status;
        ex->answered_by = reply->vendor;
        lock.unlock();
        return queue_reply(c, std::move(*reply)) ? MHD_YES : MHD_NO;
    }
    ex->call = std::get<std::shared_ptr<CallHandle>>(std::move(outcome));
    if (closing_) {
        ex->phase = Exchange::Phase::Closed;
        const std::shared_ptr<CallHandle> call = ex->call;
        lock.unlock();
        call->cancel();
        return MHD_NO;
    }
    ex->phase = Exchange::Phase::Waiting;
    if (ex->early) {
        CallResult r = std::move(*ex->early);
        ex->early.reset();
        ex->take_result_locked(std::move(r));
        lock.unlock();
        return resumed(c, ex);
    }
    ex->commit_timer = loop_.at(ex->start + config_.timing.commit_after, [weak] {
        if (auto e = weak.lock())
            e->commit();
    });
    char byte = 0;
    if (ex->fd >= 0 && ::recv(ex->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        // The app half-closed right after its request (or left). The server
        // drops a connection whose input ended unless a reply is under way,
        // so the reply starts now.
        ex->end_of_input = true;
        ex->commit_locked();
        lock.unlock();
        return resumed(c, ex);
    }
    ex->suspend_locked();
    return MHD_YES;
}

MHD_Result ExchangeSet::resumed(MHD_Connection *c, const std::shared_ptr<Exchange> &ex)
{
    // Responses are queued after the exchange's lock is let go: libmicrohttpd
    // holds a response's own lock while it calls read_stream, which takes the
    // exchange's, so taking them in the other order could deadlock.
    Reply ready;
    bool stream = false;
    {
        std::lock_guard<std::mutex> lock(ex->mutex);
        switch (ex->phase) {
        case Exchange::Phase::Ready:
            ex->phase = Exchange::Phase::Sent;
            ready = std::move(ex->reply);
            ready.close = closes(*ex);
            break;
        case Exchange::Phase::Streaming:
            if (ex->stream_queued)
                return MHD_YES;
            ex->stream_queued = true;
            stream = true;
            break;
        case Exchange::Phase::Waiting: ex->suspend_locked(); return MHD_YES;
        default: return MHD_NO; // the app left or the server stops: close
        }
    }
    if (!stream)
        return queue_reply(c, std::move(ready)) ? MHD_YES : MHD_NO;
    return queue_stream(c, ex);
}

void ExchangeSet::on_completed(MHD_Connection *c, void **con_cls, MHD_RequestTerminationCode toe)
{
    if (toe == MHD_REQUEST_TERMINATED_COMPLETED_OK)
        slow_.request_done(c); // kept alive: the next head's clock starts
    auto *holder = static_cast<std::shared_ptr<Exchange> *>(*con_cls);
    if (!holder)
        return;
    *con_cls = nullptr;
    const std::shared_ptr<Exchange> ex = *holder;
    delete holder;
    std::string line;
    int code = 0;
    std::shared_ptr<CallHandle> abandoned; // cancelled once the lock is let go
    {
        std::lock_guard<std::mutex> lock(ex->mutex);
        ex->conn = nullptr;
        if (ex->call && !ex->call_done) {
            // The connection ended while the back-end still works for it: that
            // attempt never gave a status.
            ex->statuses.push_back(0);
            if (toe != MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN)
                ex->client_left = true;
            abandoned = ex->call;
        }
        if (ex->phase == Exchange::Phase::Streaming && !ex->out_done)
            ex->client_left = ex->client_left || toe != MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN;
        ex->phase = Exchange::Phase::Closed;
        for (EventLoop::Id timer : {ex->commit_timer, ex->keepalive_timer})
            if (timer)
                loop_.cancel_timer(timer);
        // Composed under the lock: a cancelled call still reports to on_done
        // from the back-end loop.
        line = log_line(*ex, toe);
        code = ex->code;
    }
    // Its report, whenever it comes, finds the exchange closed.
    if (abandoned)
        abandoned->cancel();
    loop_.unwatch(ex->key);
    {
        std::lock_guard<std::mutex> lock(live_mutex_);
        live_.erase(ex->key);
    }
    if (!ex->proxied_client.empty())
        caps_.leave(ex->proxied_client);
    log_.line(line);
    host_.finished(ex->route, ex->caller, code);
}

std::string ExchangeSet::log_line(const Exchange &ex, MHD_RequestTerminationCode toe)
{
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - ex.start).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fms", ms);
    const std::string code = ex.code ? std::to_string(ex.code) : std::string("-");
    std::string line = std::string(ex.method) + " " + (ex.path.empty() ? "-" : log_field(ex.path)) + " " + code + " "
        + duration + " upstream=" + format_statuses(ex.statuses);
    if (!ex.answered_by.empty())
        line += " engine=" + ex.answered_by;
    if (ex.pieces > 0)
        line += " pieces=" + std::to_string(ex.pieces) + " cached=" + std::to_string(ex.pieces_cached);
    if (!ex.caller.user.empty() && ex.caller.user != "-")
        line += " user=" + ex.caller.user;
    if (!ex.caller.key.empty())
        line += " key=" + ex.caller.key;
    if (ex.truncated)
        line += " truncated";
    if (ex.stream_queued)
        line += " streamed";
    if (ex.client_left)
        line += " client left";
    else if (toe == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN && !ex.code)
        line += " stopped";
    return line;
}

bool ExchangeSet::closes(const Exchange &ex) const
{
    return ex.close_after || draining_;
}

size_t ExchangeSet::in_flight()
{
    std::lock_guard<std::mutex> lock(live_mutex_);
    return live_.size();
}

void ExchangeSet::close_all()
{
    closing_ = true;
    std::vector<std::shared_ptr<Exchange>> all;
    {
        std::lock_guard<std::mutex> lock(live_mutex_);
        for (const auto &entry : live_)
            if (auto ex = entry.second.lock())
                all.push_back(ex);
    }
    for (const auto &ex : all) {
        std::shared_ptr<CallHandle> call;
        {
            std::lock_guard<std::mutex> lock(ex->mutex);
            if (ex->call && !ex->call_done)
                call = ex->call;
            if (ex->phase == Exchange::Phase::Waiting || ex->phase == Exchange::Phase::Streaming
                || ex->phase == Exchange::Phase::Ready)
                ex->phase = Exchange::Phase::Closed;
            ex->resume_locked();
        }
        // Outside the lock its report takes.
        if (call)
            call->cancel();
    }
}

} // namespace ondrel::gw
