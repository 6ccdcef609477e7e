#include "transport/backend.h"

#include "common/text.h"
#include "transport/failure.h"

#include <algorithm>
#include <atomic>
#include <future>

namespace ondrel::gw {

namespace {
// A retry must be able to start this long before a limit runs out.
constexpr auto kRetrySlack = std::chrono::milliseconds(50);
} // namespace

long retry_after_seconds(const std::string &value)
{
    // Nine digits at most: years of pause already, and no overflow.
    return value.size() > 9 ? -1 : parse_digits(value, 999999999);
}

struct Backend::Op : CallHandle
{
    EventLoop *loop = nullptr;
    TransferSpec spec;
    BackendHandlers handlers;
    CallLimits limits;
    std::vector<int> attempts;
    // With a first-byte limit: when it runs out, counted from the call's start.
    Clock::time_point first_byte_by{};
    std::atomic<bool> got_byte{false};
    std::atomic<bool> finished{false};
    std::atomic<unsigned> ticks{0}; // the ticker's generation; an older one stops
    std::atomic<EventLoop::Id> tick_timer{0};

    // No more ticks: the timer goes now, not when it would have fired.
    void stop_ticking()
    {
        if (const EventLoop::Id t = tick_timer.exchange(0))
            loop->cancel_timer(t);
    }
    void end()
    {
        finished = true;
        stop_ticking();
    }

    std::mutex mutex;
    bool cancelled = false;
    EventLoop::Id current = 0; // the transfer under way, 0 during a pause

    void cancel() override
    {
        EventLoop::Id id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cancelled)
                return;
            cancelled = true;
            id = current;
        }
        if (id)
            loop->cancel(id);
    }
};

Backend::Backend(BackendSpec spec, EventLoop &loop, const Timing &timing, size_t max_reply_bytes, Log log)
    : spec_(std::move(spec)),
      loop_(loop),
      timing_(timing),
      max_reply_bytes_(max_reply_bytes),
      log_(std::move(log))
{}

std::string Backend::unreachable_line() const
{
    return "cannot reach " + spec_.label + " at " + spec_.base.str() + " \xE2\x80\x94 " + spec_.advice;
}

// Once every ten seconds at most: a shortage fails many calls at once.
void Backend::note_descriptor_shortage()
{
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    int64_t last = descriptors_noted_ms_.load();
    if ((last >= 0 && now - last < 10000) || !descriptors_noted_ms_.compare_exchange_strong(last, now))
        return;
    log_.line(out_of_descriptors_line(*this));
}

std::shared_ptr<CallHandle> Backend::post(const std::string &path, std::vector<std::string> headers, std::string body,
                                          CallLimits limits, BackendHandlers handlers)
{
    return send("POST", path, std::move(headers), std::move(body), limits, std::move(handlers));
}

std::shared_ptr<CallHandle> Backend::send(const std::string &method, const std::string &path,
                                          std::vector<std::string> headers, std::string body, CallLimits limits,
                                          BackendHandlers handlers)
{
    auto op = std::make_shared<Op>();
    op->loop = &loop_;
    op->spec.method = method;
    op->spec.url = spec_.base.origin() + spec_.base.path + path;
    op->spec.headers = std::move(headers);
    op->spec.body = std::move(body);
    op->spec.connect_timeout = timing_.connect_timeout;
    op->spec.idle_timeout = limits.idle;
    op->spec.deadline = limits.deadline;
    op->spec.max_body_bytes = max_reply_bytes_;
    op->spec.direct = is_loopback_host(spec_.base.host);
    op->handlers = std::move(handlers);
    op->limits = limits;
    if (limits.first_byte.count() > 0) {
        op->first_byte_by = Clock::now() + limits.first_byte;
        tick(op, op->ticks);
    }
    attempt(op);
    return op;
}

void Backend::tick(const std::shared_ptr<Op> &op, unsigned generation)
{
    // Until the first byte, the caller hears of the wait so that it can keep the
    // app's connection alive; the first-byte limit still ends a back-end that never answers.
    op->tick_timer = loop_.at(Clock::now() + op->limits.keepalive, [this, op, generation] {
        if (op->finished || op->got_byte || op->ticks != generation)
            return;
        if (op->handlers.on_progress)
            op->handlers.on_progress();
        tick(op, generation);
    });
    if (op->finished || op->got_byte)
        op->stop_ticking();
}

size_t Backend::in_flight() const
{
    return in_flight_;
}

void Backend::attempt(const std::shared_ptr<Op> &op)
{
    TransferHandlers h;
    h.on_progress = [op] {
        if (!op->got_byte.exchange(true))
            op->stop_ticking();
        if (op->handlers.on_progress)
            op->handlers.on_progress();
    };
    h.on_body = op->handlers.on_body;
    h.on_done = [this, op](TransferResult r) {
        {
            std::lock_guard<std::mutex> lock(op->mutex);
            op->current = 0;
        }
        --in_flight_;
        // The status the back-end sent, even when the reply then failed (past the cap, cut short).
        op->attempts.push_back(r.status);
        const bool unreachable = r.failure == Failure::Connect || r.failure == Failure::ConnectTimeout;
        if (unreachable)
            log_.line(unreachable_line());
        if (r.failure == Failure::NoDescriptor)
            note_descriptor_shortage();
        const bool refused = r.failure == Failure::None && (r.status == 429 || r.status == 503);
        // 408: the back-end gave up waiting for our request before it was whole, so
        // it did no work; try again at once (on a new connection, as every call).
        const bool stale = r.failure == Failure::None && r.status == 408;
        Clock::duration pause = stale ? Clock::duration::zero() : Clock::duration(timing_.retry_pause);
        const long secs = refused ? retry_after_seconds(r.retry_after) : -1;
        if (secs >= 0)
            pause = std::chrono::seconds(secs);
        // The retry must start in time to answer, and a pause the back-end
        // stays silent through must not outlast the idle limit.
        const bool in_time = Clock::now() + pause + kRetrySlack < op->limits.deadline
            && pause + kRetrySlack < op->limits.idle;
        // A busy back-end that says when to come back (429, 503 with Retry-After)
        // is waited for while the first-byte limit leaves time: the caller's
        // connection is kept alive meanwhile. Without a Retry-After it may be a
        // quota used up, which waiting does not mend: one retry, as for any call.
        const bool waits = op->first_byte_by != Clock::time_point{};
        const bool busy_in_time = waits && secs >= 0
            && Clock::now() + pause + kRetrySlack < std::min(op->limits.deadline, op->first_byte_by);
        if ((op->attempts.size() == 1 && (unreachable || refused || stale) && in_time) || busy_in_time) {
            if (waits && op->got_byte.exchange(false))
                tick(op, ++op->ticks);
            loop_.at(Clock::now() + pause, [this, op] {
                bool cancelled = false;
                {
                    std::lock_guard<std::mutex> lock(op->mutex);
                    cancelled = op->cancelled;
                }
                if (cancelled) {
                    BackendReply c;
                    c.failure = Failure::Cancelled;
                    c.attempts = op->attempts;
                    op->end();
                    op->handlers.on_done(std::move(c));
                    return;
                }
                attempt(op);
            });
            return;
        }
        BackendReply out;
        static_cast<TransferResult &>(out) = std::move(r);
        out.attempts = op->attempts;
        op->end();
        op->handlers.on_done(std::move(out));
    };
    std::lock_guard<std::mutex> lock(op->mutex);
    if (op->cancelled) {
        // Cancelled between the pause and now: report it without a transfer.
        loop_.at(Clock::now(), [op] {
            BackendReply c;
            c.failure = Failure::Cancelled;
            c.attempts = op->attempts;
            op->end();
            op->handlers.on_done(std::move(c));
        });
        return;
    }
    if (op->first_byte_by != Clock::time_point{})
        op->spec.first_byte_timeout = std::max(
            std::chrono::milliseconds(1),
            std::chrono::duration_cast<std::chrono::milliseconds>(op->first_byte_by - Clock::now()));
    ++in_flight_;
    op->current = loop_.start(op->spec, std::move(h));
}

BackendReply Backend::get_and_wait(const std::string &path, std::vector<std::string> headers,
                                   Clock::time_point deadline)
{
    TransferSpec spec;
    spec.method = "GET";
    spec.url = spec_.base.origin() + spec_.base.path + path;
    spec.headers = std::move(headers);
    spec.connect_timeout = timing_.connect_timeout;
    spec.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    spec.deadline = deadline;
    spec.max_body_bytes = max_reply_bytes_;
    spec.direct = is_loopback_host(spec_.base.host);
    auto promise = std::make_shared<std::promise<BackendReply>>();
    auto future = promise->get_future();
    TransferHandlers h;
    h.on_done = [promise](TransferResult r) {
        BackendReply out;
        static_cast<TransferResult &>(out) = std::move(r);
        out.attempts.push_back(out.status);
        promise->set_value(std::move(out));
    };
    const EventLoop::Id id = loop_.start(std::move(spec), std::move(h));
    // The loop enforces the deadline; the extra second only guards against
    // a loop that is being torn down and never reports.
    if (future.wait_until(deadline + std::chrono::seconds(1)) != std::future_status::ready) {
        loop_.cancel(id);
        BackendReply r;
        r.failure = Failure::Deadline;
        r.attempts.push_back(0);
        return r;
    }
    try {
        return future.get();
    } catch (const std::future_error &) { // the loop went away first
        BackendReply r;
        r.failure = Failure::Cancelled;
        r.attempts.push_back(0);
        return r;
    }
}

} // namespace ondrel::gw
