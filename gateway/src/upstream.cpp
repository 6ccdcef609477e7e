#include "upstream.h"

#include "http_io.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace ondrel::gw {

// ---------------------------------------------------------------- Watchdog

struct Watchdog::Slot {
    std::mutex mutex; // held while stopping the client, so disarm waits for it
    httplib::ClientImpl *client = nullptr; // set while armed
    Clock::time_point deadline;
    bool fired = false;
    std::thread::id owner;
};

struct Watchdog::Impl {
    uint64_t id; // tells this watchdog from an earlier one at the same address
    std::chrono::milliseconds tick;
    std::mutex mutex; // slots, stopping
    std::condition_variable wake;
    std::vector<std::unique_ptr<Slot>> slots;
    std::atomic<int> armed{0};
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (armed.load() == 0) {
                wake.wait(lock);
                continue;
            }
            wake.wait_for(lock, tick);
            const auto now = Clock::now();
            for (const auto &slot : slots) {
                std::lock_guard<std::mutex> guard(slot->mutex);
                if (slot->client && !slot->fired && slot->deadline <= now) {
                    slot->fired = true;
                    slot->client->stop();
                }
            }
        }
    }

    Slot *slot_for_this_thread() {
        struct Cache {
            uint64_t owner = 0;
            Slot *slot = nullptr;
        };
        thread_local Cache cache;
        if (cache.owner == id)
            return cache.slot;
        std::lock_guard<std::mutex> lock(mutex);
        const auto me = std::this_thread::get_id();
        Slot *found = nullptr;
        for (const auto &slot : slots)
            if (slot->owner == me)
                found = slot.get();
        if (!found) {
            slots.push_back(std::make_unique<Slot>());
            found = slots.back().get();
            found->owner = me;
        }
        cache = Cache{id, found};
        return found;
    }
};

namespace {
std::atomic<uint64_t> g_next_watchdog_id{1};
}

Watchdog::Watchdog(std::chrono::milliseconds tick) : impl_(std::make_unique<Impl>()) {
    impl_->id = g_next_watchdog_id++;
    impl_->tick = tick;
    impl_->thread = std::thread([this] { impl_->run(); });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->thread.join();
}

Watchdog::Slot *Watchdog::arm(Clock::time_point when, httplib::ClientImpl *client) {
    Slot *slot = impl_->slot_for_this_thread();
    {
        std::lock_guard<std::mutex> guard(slot->mutex);
        slot->client = client;
        slot->deadline = when;
        slot->fired = false;
    }
    if (impl_->armed.fetch_add(1) == 0) {
        // Taking the lock orders this with the watchdog's check before it sleeps.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->wake.notify_one();
    }
    return slot;
}

bool Watchdog::disarm(Slot *slot) {
    bool fired = false;
    {
        std::lock_guard<std::mutex> guard(slot->mutex);
        slot->client = nullptr;
        fired = slot->fired;
    }
    impl_->armed.fetch_sub(1);
    return fired;
}

// ---------------------------------------------------------------- Upstream

namespace {

// Keep-alive connections idle for longer than this are not reused: common
// back-end servers (llama.cpp, uvicorn) close idle connections after 5 s, and a
// request written into a connection the server is closing would be lost.
constexpr auto kMaxIdleAge = std::chrono::seconds(2);
constexpr size_t kMaxIdleConnections = 32;
// A read time-out that ends this close to the deadline counts as the deadline.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(50);

template <class D> void to_sec_usec(D d, time_t *sec, time_t *usec) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    const long long clamped = us < 1000 ? 1000 : us; // httplib treats 0 as "no wait"
    *sec = static_cast<time_t>(clamped / 1000000);
    *usec = static_cast<time_t>(clamped % 1000000);
}

const char *error_text(httplib::Error e) {
    switch (e) {
    case httplib::Error::Read:
        return "connection closed or reset while reading the reply";
    case httplib::Error::Write:
        return "connection closed while sending the request";
    case httplib::Error::SSLConnection:
        return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
        return "could not load the TLS trust store";
    case httplib::Error::SSLServerVerification:
        return "TLS certificate verification failed";
    case httplib::Error::Compression:
        return "could not decompress the reply";
    case httplib::Error::ExceedRedirectCount:
        return "too many redirects";
    default:
        return "transport error";
    }
}

} // namespace

long retry_after_seconds(const std::string &value) {
    if (value.empty() || value.size() > 9)
        return -1;
    long n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

Upstream::Upstream(UpstreamSpec spec, const Timing &timing, size_t max_reply_bytes,
                   std::shared_ptr<Watchdog> watchdog, Log log)
    : spec_(std::move(spec)), timing_(timing), max_reply_bytes_(max_reply_bytes), watchdog_(std::move(watchdog)),
      log_(std::move(log)) {}

Upstream::~Upstream() = default;

std::string Upstream::unreachable_line() const {
    return "cannot reach " + spec_.label + " at " + spec_.base.str() + " \xE2\x80\x94 " + spec_.advice;
}

std::unique_ptr<httplib::ClientImpl> Upstream::acquire() {
    std::vector<Idle> stale;
    std::unique_ptr<httplib::ClientImpl> client;
    {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        const auto now = Clock::now();
        while (!idle_.empty()) {
            Idle idle = std::move(idle_.back());
            idle_.pop_back();
            if (now - idle.since < kMaxIdleAge) {
                client = std::move(idle.client);
                break;
            }
            stale.push_back(std::move(idle));
        }
    }
    // `stale` closes its sockets here, outside the lock.
    if (client)
        return client;
    if (spec_.base.scheme == "https")
        client = std::make_unique<httplib::SSLClient>(spec_.base.host, spec_.base.port);
    else
        client = std::make_unique<PlainHttpClient>(spec_.base.host, spec_.base.port);
    client->set_keep_alive(true);
    client->set_follow_location(false);
    client->set_tcp_nodelay(true);
    return client;
}

void Upstream::release(std::unique_ptr<httplib::ClientImpl> client) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (idle_.size() < kMaxIdleConnections)
        idle_.push_back(Idle{std::move(client), Clock::now()});
}

UpstreamResult Upstream::attempt(const std::string &method, const std::string &path,
                                 const httplib::Headers &headers, const std::string &body,
                                 Clock::time_point deadline) {
    UpstreamResult out;
    const auto start = Clock::now();
    if (start >= deadline) {
        out.failure = Failure::Deadline;
        return out;
    }
    const auto remaining = deadline - start;

    std::unique_ptr<httplib::ClientImpl> client = acquire();
    time_t sec = 0, usec = 0;
    to_sec_usec(std::min<Clock::duration>(timing_.connect_timeout, remaining), &sec, &usec);
    client->set_connection_timeout(sec, usec);
    to_sec_usec(remaining, &sec, &usec);
    client->set_read_timeout(sec, usec);
    client->set_write_timeout(sec, usec);

    httplib::Request req;
    req.method = method;
    req.path = spec_.base.path + path;
    req.headers = headers;
    req.body = body;

    bool too_big = false;
    bool late = false;
    std::string received;
    req.content_receiver = [&](const char *data, size_t n, uint64_t, uint64_t) {
        if (Clock::now() >= deadline) {
            late = true;
            return false;
        }
        if (received.size() + n > max_reply_bytes_) {
            too_big = true;
            return false;
        }
        received.append(data, n);
        return true;
    };

    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    Watchdog::Slot *const watch = watchdog_->arm(deadline, client.get());
    const bool ok = client->send(req, res, err);
    const bool fired = watchdog_->disarm(watch);
    const auto end = Clock::now();

    if (ok && !fired) {
        out.status = res.status;
        out.body = std::move(received);
        out.content_type = res.get_header_value("Content-Type");
        if (res.status == 429 || res.status == 503)
            out.retry_after = res.get_header_value("Retry-After");
        release(std::move(client));
        return out;
    }
    // A cut or failed exchange leaves the connection in an unknown state: drop it.
    if (fired || late || end + kDeadlineSlack >= deadline) {
        out.failure = Failure::Deadline;
    } else if (too_big) {
        out.failure = Failure::Transport;
        out.detail = "reply larger than " + std::to_string(max_reply_bytes_ / (1024 * 1024)) + " MiB";
    } else if (err == httplib::Error::Connection) {
        out.failure = Failure::Connect;
    } else if (err == httplib::Error::ConnectionTimeout) {
        out.failure = Failure::ConnectTimeout;
    } else {
        out.failure = Failure::Transport;
        out.detail = error_text(err);
    }
    return out;
}

UpstreamResult Upstream::post(const std::string &path, const httplib::Headers &headers, const std::string &body,
                              Clock::time_point deadline) {
    std::vector<int> attempts;
    for (int n = 0;; ++n) {
        UpstreamResult r = attempt("POST", path, headers, body, deadline);
        attempts.push_back(r.failure == Failure::None ? r.status : 0);
        const bool unreachable = r.failure == Failure::Connect || r.failure == Failure::ConnectTimeout;
        if (unreachable)
            log_.line(unreachable_line());
        const bool refused = r.failure == Failure::None && (r.status == 429 || r.status == 503);
        if (n == 1 || !(unreachable || refused)) {
            r.attempts = std::move(attempts);
            return r;
        }
        Clock::duration pause = timing_.retry_pause;
        if (refused) {
            const long secs = retry_after_seconds(r.retry_after);
            if (secs >= 0)
                pause = std::chrono::seconds(secs);
        }
        // Retry only if the second try can start with time left to answer.
        if (Clock::now() + pause + kDeadlineSlack >= deadline) {
            r.attempts = std::move(attempts);
            return r;
        }
        std::this_thread::sleep_for(pause);
    }
}

UpstreamResult Upstream::get(const std::string &path, const httplib::Headers &headers, Clock::time_point deadline) {
    UpstreamResult r = attempt("GET", path, headers, std::string(), deadline);
    r.attempts.push_back(r.failure == Failure::None ? r.status : 0);
    return r;
}

} // namespace ondrel::gw
