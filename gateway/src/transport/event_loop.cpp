#include "transport/event_loop.h"

#include "common/text.h"

#include <curl/curl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ondrel::gw {

namespace {

std::once_flag g_curl_init;

// Longest the loop sleeps without looking at its queues and clocks.
constexpr auto kMaxSleep = std::chrono::milliseconds(1000);

// No exception may cross libcurl's C frames or end the loop's thread: one
// that escapes a handler is logged, and the caller turns it into a failure.
template <class F>
bool guarded(const Log &log, const char *where, F &&f) noexcept
{
    try {
        f();
        return true;
    } catch (...) {
        log_current_exception(log, where);
    }
    return false;
}

// Whether a connection failed for want of a file descriptor: the opener's
// errno when it ran, else whether one can be had now.
bool out_of_descriptors(int socket_errno)
{
    if (socket_errno == EMFILE || socket_errno == ENFILE)
        return true;
    if (socket_errno != 0)
        return false;
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0)
        ::close(probe);
    return probe < 0 && (errno == EMFILE || errno == ENFILE);
}

} // namespace

struct Transfer
{
    EventLoop::Id id = 0;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    TransferSpec spec;
    TransferHandlers handlers;
    TransferResult result;
    const Log *log = nullptr;
    Clock::time_point last_byte;
    size_t head_bytes = 0;
    size_t body_bytes = 0;
    // Set when a callback stopped the transfer on purpose.
    Failure abort = Failure::None;
    std::string abort_detail;
    bool whole = false;   // on_body saw the end of the reply before the connection ended
    int socket_errno = 0; // why a socket for the connection could not be opened

    ~Transfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (headers)
            curl_slist_free_all(headers);
    }

    // libcurl's socket opener, with a note of why it failed.
    static curl_socket_t open_socket(void *clientp, curlsocktype, curl_sockaddr *address)
    {
        const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0)
            static_cast<Transfer *>(clientp)->socket_errno = errno;
        return fd < 0 ? CURL_SOCKET_BAD : fd;
    }

    bool streaming() const { return handlers.on_body && result.status >= 200 && result.status < 300; }

    void progressed()
    {
        last_byte = Clock::now();
        result.any_byte = true;
        if (handlers.on_progress)
            guarded(*log, "a progress handler", handlers.on_progress);
    }

    static size_t on_header(char *data, size_t size, size_t n, void *user)
    {
        auto *t = static_cast<Transfer *>(user);
        const size_t len = size * n;
        t->head_bytes += len;
        t->progressed();
        if (t->head_bytes > t->spec.max_head_bytes) {
            t->abort = Failure::TooLarge;
            t->abort_detail = "reply head larger than " + std::to_string(t->spec.max_head_bytes / 1024) + " KiB";
            return 0;
        }
        const std::string_view line(data, len);
        if (line.size() > 5 && line.compare(0, 5, "HTTP/") == 0) {
            // A new status line (after a 1xx, or the first one): start over.
            const size_t sp = line.find(' ');
            long status = 0;
            if (sp != std::string_view::npos && sp + 4 <= line.size())
                status = parse_digits(line.substr(sp + 1, 3), 999);
            t->result.status = status > 0 ? static_cast<int>(status) : 0;
            t->result.content_type.clear();
            t->result.retry_after.clear();
        } else if (starts_with_ci(line, "content-type:")) {
            t->result.content_type = std::string(trim_ascii_space(line.substr(13)));
        } else if (starts_with_ci(line, "retry-after:")) {
            t->result.retry_after = std::string(trim_ascii_space(line.substr(12)));
        }
        return len;
    }

    static size_t on_write(char *data, size_t size, size_t n, void *user)
    {
        auto *t = static_cast<Transfer *>(user);
        const size_t len = size * n;
        t->progressed();
        t->body_bytes += len;
        // A streamed body is bounded by what its handler keeps (reasoning and
        // event framing are dropped as they pass); only collected bodies count here.
        if (!t->streaming() && t->body_bytes > t->spec.max_body_bytes) {
            t->abort = Failure::TooLarge;
            t->abort_detail = "reply larger than " + std::to_string(t->spec.max_body_bytes / (1024 * 1024)) + " MiB";
            return 0;
        }
        if (t->streaming()) {
            std::string why;
            bool keep = true;
            if (!guarded(*t->log, "a reply reader",
                         [&] { keep = t->handlers.on_body(std::string_view(data, len), &why); })) {
                t->abort = Failure::Transport;
                t->abort_detail = "reply could not be read";
                return 0;
            }
            if (!keep) {
                if (why.empty()) {
                    t->whole = true;
                    return 0;
                }
                t->abort = Failure::Transport;
                t->abort_detail = why;
                return 0;
            }
        } else {
            t->result.body.append(data, len);
        }
        return len;
    }
};

struct EventLoop::Impl
{
    Log log;
    CURLM *multi = nullptr;
    std::thread thread;

    mutable std::mutex mutex;
    bool stopping = false;
    bool closing = false;
    Id next_id = 1;
    std::vector<std::unique_ptr<Transfer>> starts;
    std::vector<Id> cancels;
    using Timers = std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>>;
    Timers timers;
    std::unordered_map<Id, Timers::iterator> timer_index;
    struct Watch
    {
        int fd;
        std::function<void()> fn;
        EventLoop::Until until;
    };
    std::map<uint64_t, Watch> watches;

    // Loop thread only.
    std::unordered_map<Id, std::unique_ptr<Transfer>> running;
    std::atomic<size_t> active_count{0};

    void wake() { curl_multi_wakeup(multi); }

    void add(std::unique_ptr<Transfer> t)
    {
        CURL *e = curl_easy_init();
        t->easy = e;
        t->log = &log;
        for (const std::string &h : t->spec.headers)
            t->headers = curl_slist_append(t->headers, h.c_str());
        // libcurl asks for "100 Continue" before larger bodies; back-ends gain nothing from it.
        t->headers = curl_slist_append(t->headers, "Expect:");
        curl_easy_setopt(e, CURLOPT_URL, t->spec.url.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->spec.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
        // One connection per call. A kept-alive connection can hand a back-end's stray
        // bytes (an extra response, a 408 sent before it closed) to the next user as
        // their answer, and libcurl may already hold such bytes in its own buffer where
        // no check of ours can see them; a new connection costs far less than a call.
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        // Only http(s), also for anything a proxy variable points at.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        if (t->spec.direct)
            curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        if (t->spec.method == "POST") {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->spec.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->spec.body.data());
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            if (t->spec.method != "GET") // DELETE: a GET's transfer under another name
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->spec.method.c_str());
        }
        t->last_byte = Clock::now();
        const Id id = t->id;
        curl_multi_add_handle(multi, e);
        running.emplace(id, std::move(t));
        active_count = running.size();
    }

    // Takes the transfer out of the loop and reports it.
    void finish(Id id, Failure failure, const std::string &detail = {})
    {
        auto it = running.find(id);
        if (it == running.end())
            return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        running.erase(it);
        active_count = running.size();
        curl_multi_remove_handle(multi, t->easy);
        t->result.failure = failure;
        if (failure != Failure::None && t->result.detail.empty())
            t->result.detail = detail;
        if (t->streaming())
            t->result.body.clear();
        auto done = std::move(t->handlers.on_done);
        TransferResult result = std::move(t->result);
        t.reset(); // closes a connection that did not finish cleanly
        if (done)
            guarded(log, "a call's completion", [&] { done(std::move(result)); });
    }

    void completed(CURL *easy, CURLcode code)
    {
        Transfer *t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
        if (!t)
            return;
        if (t->whole) {
            finish(t->id, Failure::None);
            return;
        }
        if (t->abort != Failure::None) {
            finish(t->id, t->abort, t->abort_detail);
            return;
        }
        if (t->result.status >= 300 && t->result.status < 400) {
            char *to = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to)
                t->result.redirect = to;
        }
        switch (code) {
        case CURLE_OK:
            finish(t->id, t->result.status > 0 ? Failure::None : Failure::Transport, "no HTTP status in the reply");
            return;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            // Out of descriptors here is no fault of the back-end's: a name
            // lookup needs some too, where no opener of ours sees the failure.
            finish(t->id, out_of_descriptors(t->socket_errno) ? Failure::NoDescriptor : Failure::Connect);
            return;
        case CURLE_OPERATION_TIMEDOUT: // only the connect time-out is given to libcurl
            finish(t->id, Failure::ConnectTimeout);
            return;
        case CURLE_OUT_OF_MEMORY:
            // What libcurl reports for a header line over its own bound (100 KiB).
            if (t->body_bytes == 0) {
                finish(t->id, Failure::TooLarge,
                       "reply head larger than " + std::to_string(t->spec.max_head_bytes / 1024) + " KiB");
                return;
            }
            finish(t->id, Failure::Transport, curl_easy_strerror(code));
            return;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: finish(t->id, Failure::Tls, curl_easy_strerror(code)); return;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            finish(t->id, Failure::Transport,
                   t->result.any_byte ? "connection closed before the reply was complete"
                                      : "connection closed without a reply");
            return;
        default: finish(t->id, Failure::Transport, curl_easy_strerror(code)); return;
        }
    }

    // Idle and overall limits; returns when the next one falls due.
    Clock::time_point enforce_limits(Clock::time_point now)
    {
        std::vector<std::pair<Id, Failure>> due;
        Clock::time_point next = Clock::time_point::max();
        for (const auto &entry : running) {
            const Transfer &t = *entry.second;
            const bool waiting = !t.result.any_byte && t.spec.first_byte_timeout.count() > 0;
            const Clock::time_point idle_at = t.last_byte + (waiting ? t.spec.first_byte_timeout : t.spec.idle_timeout);
            if (now >= t.spec.deadline)
                due.emplace_back(t.id, Failure::Deadline);
            else if (now >= idle_at)
                due.emplace_back(t.id, Failure::Idle);
            else
                next = std::min({next, idle_at, t.spec.deadline});
        }
        for (const auto &d : due)
            finish(d.first, d.second);
        return next;
    }

    // curl reports only what was asked for, so errors and hang-ups on the
    // descriptors that asked for nothing are read here (rare: a peer that
    // stopped sending).
    static void mark_resets(std::vector<curl_waitfd> &fds)
    {
        std::vector<pollfd> quiet;
        std::vector<size_t> at;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].events == 0) {
                quiet.push_back(pollfd{fds[i].fd, 0, 0});
                at.push_back(i);
            }
        if (quiet.empty() || ::poll(quiet.data(), quiet.size(), 0) <= 0)
            return;
        for (size_t i = 0; i < quiet.size(); ++i)
            if (quiet[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                fds[at[i]].revents = 1;
    }

    void run()
    {
        std::vector<std::function<void()>> due_timers;
        std::vector<std::pair<uint64_t, Watch>> due_watches;
        std::vector<curl_waitfd> fds;
        std::vector<uint64_t> fd_keys;
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> new_starts;
            std::vector<Id> new_cancels;
            const Clock::time_point now = Clock::now();
            Clock::time_point next = now + kMaxSleep;
            bool close_all = false, last = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Stopping ends every call as closing does, even when both came before
                // this thread woke: a call left unreported would keep its owners alive.
                last = stopping;
                close_all = closing || stopping;
                new_starts.swap(starts);
                new_cancels.swap(cancels);
                while (!timers.empty() && timers.begin()->first <= now) {
                    timer_index.erase(timers.begin()->second.first);
                    due_timers.push_back(std::move(timers.begin()->second.second));
                    timers.erase(timers.begin());
                }
                if (!timers.empty())
                    next = std::min(next, timers.begin()->first);
            }
            for (auto &t : new_starts) {
                if (close_all) {
                    TransferResult r;
                    r.failure = Failure::Cancelled;
                    if (t->handlers.on_done)
                        guarded(log, "a call's completion", [&] { t->handlers.on_done(std::move(r)); });
                    continue;
                }
                add(std::move(t));
            }
            for (Id id : new_cancels)
                finish(id, Failure::Cancelled);
            if (close_all) {
                std::vector<Id> ids;
                for (const auto &entry : running)
                    ids.push_back(entry.first);
                for (Id id : ids)
                    finish(id, Failure::Cancelled);
            }
            if (last)
                break;
            for (auto &fn : due_timers)
                guarded(log, "a timer", fn);
            due_timers.clear();

            int still = 0;
            curl_multi_perform(multi, &still);
            int queued = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE)
                    completed(msg->easy_handle, msg->data.result);
            }
            next = std::min(next, enforce_limits(Clock::now()));

            fds.clear();
            fd_keys.clear();
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!starts.empty() || !cancels.empty())
                    continue; // a callback queued work: go round again at once
                for (const auto &w : watches) {
                    // With no events asked, poll still reports errors and hang-ups.
                    const bool readable = w.second.until == EventLoop::Until::Readable;
                    fds.push_back(curl_waitfd{w.second.fd, static_cast<short>(readable ? CURL_WAIT_POLLIN : 0), 0});
                    fd_keys.push_back(w.first);
                }
            }
            long curl_ms = -1;
            curl_multi_timeout(multi, &curl_ms);
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            if (curl_ms >= 0)
                wait = std::min(wait, std::chrono::milliseconds(curl_ms));
            // Round up so a timer is never polled for just before it is due.
            int timeout_ms = static_cast<int>(std::max<long long>(0, wait.count() + 1));
            curl_multi_poll(multi, fds.empty() ? nullptr : fds.data(), static_cast<unsigned>(fds.size()), timeout_ms,
                            nullptr);
            mark_resets(fds);
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (!fds[i].revents)
                        continue;
                    auto it = watches.find(fd_keys[i]);
                    if (it == watches.end() || it->second.fd != fds[i].fd)
                        continue;
                    // One-shot: a descriptor left readable must not spin the loop.
                    due_watches.emplace_back(it->first, std::move(it->second));
                    watches.erase(it);
                }
            }
            for (auto &w : due_watches)
                guarded(log, "a descriptor watch", w.second.fn);
            due_watches.clear();
        }
        // Shutting down: end everything quietly.
        for (auto &entry : running) {
            curl_multi_remove_handle(multi, entry.second->easy);
            entry.second->handlers = TransferHandlers{};
        }
        running.clear();
        active_count = 0;
    }
};

EventLoop::EventLoop(Log log) : impl_(std::make_unique<Impl>())
{
    impl_->log = std::move(log);
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->multi = curl_multi_init();
    // Connections are never reused (see add()); none is kept open after its call.
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 1L);
    impl_->thread = std::thread([this] { impl_->run(); });
}

EventLoop::~EventLoop()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake();
    impl_->thread.join();
    curl_multi_cleanup(impl_->multi);
}

EventLoop::Id EventLoop::start(TransferSpec spec, TransferHandlers handlers)
{
    auto t = std::make_unique<Transfer>();
    t->spec = std::move(spec);
    t->handlers = std::move(handlers);
    Id id = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        id = impl_->next_id++;
        t->id = id;
        impl_->starts.push_back(std::move(t));
    }
    impl_->wake();
    return id;
}

void EventLoop::cancel(Id id)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->cancels.push_back(id);
    }
    impl_->wake();
}

EventLoop::Id EventLoop::at(Clock::time_point when, std::function<void()> fn)
{
    Id id = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        id = impl_->next_id++;
        impl_->timer_index.emplace(id, impl_->timers.emplace(when, std::make_pair(id, std::move(fn))));
    }
    impl_->wake();
    return id;
}

void EventLoop::cancel_timer(Id id)
{
    std::function<void()> dropped; // destroyed outside the lock: it may hold what takes it
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        const auto it = impl_->timer_index.find(id);
        if (it == impl_->timer_index.end())
            return;
        dropped = std::move(it->second->second.second);
        impl_->timers.erase(it->second);
        impl_->timer_index.erase(it);
    }
    // No wake-up needed: the loop only wakes a little early.
}

size_t EventLoop::timers() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->timers.size();
}

void EventLoop::watch(uint64_t key, int fd, std::function<void()> on_ready, Until until)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->watches[key] = Impl::Watch{fd, std::move(on_ready), until};
    }
    impl_->wake();
}

void EventLoop::unwatch(uint64_t key)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->watches.erase(key);
    // No wake-up needed: a stale entry in the current poll only causes a spurious turn.
}

void EventLoop::close()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->closing = true;
    }
    impl_->wake();
}

size_t EventLoop::active() const
{
    return impl_->active_count.load();
}

} // namespace ondrel::gw
