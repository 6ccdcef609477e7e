#include "server/exchange.h"

#include "common/text.h"

#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ondrel::gw {

namespace {

// How much of an oversized body is read and dropped, in multiples of the bound.
constexpr size_t kDrainLimitFactor = 16;
// The most of a refused request's body read (and dropped) to keep its
// connection: the app's requests are far smaller; past it, closing is cheaper.
constexpr unsigned long long kReadBeforeRefusing = 64 * 1024;

// The bound as a person would say it: "1 MiB", "64 KiB", "1000 bytes".
std::string too_large_text(size_t bound)
{
    std::string size = bound % (1024 * 1024) == 0 ? std::to_string(bound / (1024 * 1024)) + " MiB"
        : bound % 1024 == 0                       ? std::to_string(bound / 1024) + " KiB"
                                                  : std::to_string(bound) + " bytes";
    return "request body over " + size;
}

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

bool is_token_char(unsigned char ch)
{
    return std::isalnum(ch) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// Whether the request's framing is one a proxy in front could read otherwise,
// so that part of its body would run as a request of its own here (request
// smuggling). libmicrohttpd reads such requests without complaint, even in its
// strict mode: a length beside chunked coding, two lengths, a header name
// holding a space (from "Content-Length :"), a folded line, a coding it
// cannot read.
struct Framing
{
    const char *length = nullptr;
    size_t lengths = 0;
    bool lengths_differ = false;
    size_t codings = 0;
    bool bad_name = false;
    bool folded = false;
};

MHD_Result note_header(void *cls, MHD_ValueKind, const char *key, size_t key_size, const char *value, size_t)
{
    auto *f = static_cast<Framing *>(cls);
    for (const char *p = key; *p; ++p)
        f->bad_name = f->bad_name || !is_token_char(static_cast<unsigned char>(*p));
    if (!*key)
        f->bad_name = true;
    // libmicrohttpd (0.9.75) glues a folded line onto the field's name, not
    // its value ("Content-Length:" + " 35" reads as "Content-Length35", no
    // length), and copies that name out of the request's buffer to do so.
    // Every other name lies in that buffer just before its value, so a name
    // found anywhere else marks a folded line, even one of blanks only.
    const auto name_at = reinterpret_cast<uintptr_t>(key);
    const auto value_at = reinterpret_cast<uintptr_t>(value);
    if (value && (value_at <= name_at || value_at - name_at <= key_size))
        f->folded = true;
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
        if (f->length && std::strcmp(f->length, value ? value : "") != 0)
            f->lengths_differ = true;
        f->length = value ? value : "";
        ++f->lengths;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        ++f->codings;
    }
    return MHD_YES;
}

std::optional<Reply> ambiguous_framing(MHD_Connection *c)
{
    Framing f;
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, &note_header, &f);
    const char *coding = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    std::string why;
    if (f.folded)
        why = "header line folded";
    else if (f.bad_name)
        why = "header name is not a token";
    else if (f.lengths_differ)
        why = "Content-Length given twice";
    else if (f.codings > 0 && f.lengths > 0)
        why = "Content-Length with Transfer-Encoding";
    else if (f.codings > 1 || (coding && strcasecmp(coding, "chunked") != 0))
        why = "Transfer-Encoding other than chunked";
    if (why.empty())
        return std::nullopt;
    Reply r = Reply::error(400, "bad request framing: " + why);
    r.close = true;
    return r;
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
    bool call_done = false;
    int code = 0;              // what the app reads in "code"
    std::vector<int> statuses; // the back-end's, per attempt
    bool truncated = false;
    std::string answered_by; // the translator that answered
    size_t pieces = 0, pieces_cached = 0;
    // Pending timers, cancelled when the request ends so none outlives it.
    EventLoop::Id commit_timer = 0;
    EventLoop::Id keepalive_timer = 0;

    // Called with the mutex held, on the MHD thread, from a handler or reader.
    void suspend_locked()
    {
        suspended = true;
        MHD_suspend_connection(conn);
        watch_client();
    }

    void watch_client()
    {
        std::weak_ptr<Exchange> weak = weak_from_this();
        if (end_of_input)
            set->loop_.watch(
                key, fd,
                [weak] {
                    if (auto ex = weak.lock())
                        ex->client_gone();
                },
                EventLoop::Until::Reset);
        else
            set->loop_.watch(key, fd, [weak] {
                if (auto ex = weak.lock())
                    ex->check_client();
            });
    }

    // Called with the mutex held, from any thread.
    void resume_locked()
    {
        if (!suspended || !conn)
            return;
        suspended = false;
        set->loop_.unwatch(key);
        MHD_resume_connection(conn);
    }

    // The connection became readable while set aside: the app hung up or
    // half-closed, or (rarely) sent more bytes, which wait until we read again.
    void check_client()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!suspended || !conn)
            return;
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            return; // not a hang-up; stop watching until the connection is back in the server's hands
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            watch_client();
            return;
        }
        if (n == 0 && (phase == Phase::Waiting || phase == Phase::Streaming)) {
            // Half-closed or gone: the reply starts now (or gets a space), so
            // that a peer that left answers with a reset, which ends the call,
            // while one that only stopped sending gets its answer.
            end_of_input = true;
            if (phase == Phase::Waiting)
                commit_locked();
            else {
                out += ' ';
                resume_locked();
            }
            return;
        }
        leave_locked();
    }

    // The app's connection was reset after its input ended: it is gone.
    void client_gone()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (suspended && conn)
            leave_locked();
    }

    void leave_locked()
    {
        client_left = true;
        phase = Phase::Closed;
        if (call && !call_done)
            call->cancel();
        resume_locked(); // the server then closes the connection
    }

    // A complete reply is about to be queued (by the caller, outside the lock).
    void sent(const Reply &reply)
    {
        std::lock_guard<std::mutex> lock(mutex);
        phase = Phase::Sent;
        code = reply.status;
        answered_by = reply.vendor;
    }

    void on_progress()
    {
        std::lock_guard<std::mutex> lock(mutex);
        progressed = true;
    }

    void on_done(CallResult r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        call_done = true;
        statuses = r.statuses;
        truncated = r.truncated;
        answered_by = r.vendor;
        pieces = r.pieces;
        pieces_cached = r.pieces_cached;
        if (phase != Phase::Waiting && phase != Phase::Streaming)
            return; // the app left, or the server stops
        code = r.code;
        const Reply answer = set->host_.reply_for(r, route);
        if (phase == Phase::Waiting) {
            reply = answer;
            phase = Phase::Ready;
        } else {
            out += answer.body;
            out_done = true;
        }
        resume_locked();
    }

    // The answer is taking long: commit to a streamed 200 so the app's
    // per-read time-out restarts with every space we send.
    void commit()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (phase == Phase::Waiting)
            commit_locked();
    }

    void commit_locked()
    {
        phase = Phase::Streaming;
        out = " ";
        progressed = false;
        schedule_keepalive();
        resume_locked();
    }

    void keepalive()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (phase != Phase::Streaming || out_done)
            return;
        // Spaces only while the back-end makes progress: a silent back-end
        // must not look alive to the app; its idle limit answers instead.
        if (progressed) {
            progressed = false;
            out += ' ';
            resume_locked();
        }
        schedule_keepalive();
    }

    void schedule_keepalive()
    {
        std::weak_ptr<Exchange> weak = weak_from_this();
        keepalive_timer = set->loop_.at(Clock::now() + set->config_.timing.keepalive_interval, [weak] {
            if (auto ex = weak.lock())
                ex->keepalive();
        });
    }

    // libmicrohttpd's content reader for the streamed reply.
    static ssize_t read_stream(void *cls, uint64_t, char *buf, size_t max)
    {
        Exchange *ex = static_cast<std::shared_ptr<Exchange> *>(cls)->get();
        std::lock_guard<std::mutex> lock(ex->mutex);
        if (ex->phase == Phase::Closed || !ex->conn)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (ex->out_pos < ex->out.size()) {
            const size_t n = std::min(max, ex->out.size() - ex->out_pos);
            std::memcpy(buf, ex->out.data() + ex->out_pos, n);
            ex->out_pos += n;
            if (ex->out_pos == ex->out.size()) {
                ex->out.clear();
                ex->out_pos = 0;
            }
            return static_cast<ssize_t>(n);
        }
        if (ex->out_done)
            return MHD_CONTENT_READER_END_OF_STREAM;
        ex->suspend_locked();
        return 0;
    }

    static void release_stream(void *cls) { delete static_cast<std::shared_ptr<Exchange> *>(cls); }
};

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
    if (ex->refusal) {
        if (*upload_size == 0)
            return answer_unread(c, ex, std::move(*ex->refusal));
        ex->discarded += *upload_size;
        *upload_size = 0;
        if (ex->discarded <= kReadBeforeRefusing)
            return MHD_YES;
        // Not worth reading on for the sake of the connection.
        return answer_mid_body(c, ex, std::move(*ex->refusal));
    }
    bool reading = false;
    {
        std::lock_guard<std::mutex> lock(ex->mutex);
        reading = ex->phase == Exchange::Phase::Reading;
    }
    if (!reading)
        return resumed(c, ex);
    if (*upload_size > 0) {
        const size_t n = *upload_size;
        *upload_size = 0;
        if (ex->too_large || ex->body.size() + n > config_.max_body_bytes) {
            // Over the bound: read on and drop what arrives (the client can then
            // read our 413), but only up to a point; past it, answer at once.
            ex->too_large = true;
            ex->body = std::string();
            ex->discarded += n;
            if (ex->discarded > kDrainLimitFactor * config_.max_body_bytes)
                return answer_mid_body(c, ex, Reply::error(413, too_large_text(config_.max_body_bytes)));
            return MHD_YES;
        }
        ex->body.append(upload, n);
        return MHD_YES;
    }
    if (ex->too_large)
        return refuse_too_large(c, ex);
    return body_complete(c, ex);
}

MHD_Result ExchangeSet::refuse_too_large(MHD_Connection *c, const std::shared_ptr<Exchange> &ex)
{
    slow_.body_done(c);
    Reply reply = Reply::error(413, too_large_text(config_.max_body_bytes));
    reply.close = closes(*ex);
    ex->sent(reply);
    return queue_reply(c, std::move(reply)) ? MHD_YES : MHD_NO;
}

MHD_Result ExchangeSet::answer_unread(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, Reply reply)
{
    slow_.body_done(c);
    reply.close = reply.close || closes(*ex);
    ex->sent(reply);
    return queue_reply(c, std::move(reply)) ? MHD_YES : MHD_NO;
}

MHD_Result ExchangeSet::answer_mid_body(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, Reply reply)
{
    // libmicrohttpd takes no reply while a body (here a chunked one: a
    // declared length is judged before it is read) arrives: this one is
    // written here, and the server then closes the connection, the rest
    // unread. It reads a request only once the reply before is out, so
    // nothing else of ours is in the socket.
    slow_.body_done(c);
    reply.close = true;
    if (ex->fd >= 0 && write_reply_now(ex->fd, reply, std::strcmp(ex->method, "HEAD") == 0))
        ex->sent(reply);
    return MHD_NO;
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
    if (!early && ex->route != Route::Healthz && ex->route != Route::NotFound) {
        // A declared length over the bound is refused before any of it is read
        // (and without "100 Continue") when the client waits for our word or
        // the body is huge; a smaller one is read and dropped so the client,
        // busy sending, still gets to read the 413.
        const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length) {
            errno = 0;
            char *end = nullptr;
            const unsigned long long n = std::strtoull(length, &end, 10);
            const char *expect = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
            if (errno == ERANGE || n > kDrainLimitFactor * config_.max_body_bytes
                || (n > config_.max_body_bytes && expect)) {
                early = Reply::error(413, too_large_text(config_.max_body_bytes));
                early->close = true;
            }
        }
    }
    if (!early)
        return MHD_YES;
    // A reply queued before the body is read ends the connection (its bytes
    // would be taken for the next request), so a small body is read and
    // dropped first, and a keep-alive client or balancer keeps its
    // connection. A client waiting for "100 Continue" sends no body: it gets
    // the reply now.
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const bool small = !length || std::strtoull(length, nullptr, 10) <= kReadBeforeRefusing;
    if (early->close || !small || MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT))
        return answer_unread(c, ex, std::move(*early));
    ex->refusal = std::move(*early);
    return MHD_YES;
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
    // Held across serve() so a result that arrives at once waits until the
    // connection is set aside.
    std::unique_lock<std::mutex> lock(ex->mutex);
    auto outcome = host_.serve(ex->route, ex->caller, body, std::move(observer));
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
        ex->call->cancel();
        return MHD_NO;
    }
    ex->phase = Exchange::Phase::Waiting;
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
    // The response holds a reference, so the reader never outlives its exchange.
    auto *hold = new std::shared_ptr<Exchange>(ex);
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Exchange::read_stream, hold,
                                                        &Exchange::release_stream);
    if (!r) {
        delete hold;
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, kJsonContentType);
    if (closes(*ex))
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const bool ok = MHD_queue_response(c, MHD_HTTP_OK, r) == MHD_YES;
    MHD_destroy_response(r);
    return ok ? MHD_YES : MHD_NO;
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
    {
        std::lock_guard<std::mutex> lock(ex->mutex);
        ex->conn = nullptr;
        if (ex->call && !ex->call_done) {
            // The connection ended while the back-end still works for it: that
            // attempt never gave a status.
            ex->statuses.push_back(0);
            if (toe != MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN)
                ex->client_left = true;
            ex->call->cancel();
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
        std::lock_guard<std::mutex> lock(ex->mutex);
        if (ex->call && !ex->call_done)
            ex->call->cancel();
        if (ex->phase == Exchange::Phase::Waiting || ex->phase == Exchange::Phase::Streaming
            || ex->phase == Exchange::Phase::Ready)
            ex->phase = Exchange::Phase::Closed;
        ex->resume_locked();
    }
}

} // namespace ondrel::gw
