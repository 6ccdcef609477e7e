/*
 * Runs Redis commands for callers on other threads without making them wait, and parses the URL
 * that says where Redis is. A command goes through enqueue into a queue guarded by the mutex; an
 * eventfd wakes the store's single thread, which hands it to hiredis, and the reply comes back
 * through on_reply and finish to the caller's callback. That thread alone touches the hiredis
 * context, reconnects with growing pauses and enforces the time-outs. Callers see its state
 * through two atomics, usable and outstanding. Whatever goes wrong, a get or a script is answered
 * with nullopt, so its callback must treat that as a miss.
 */
#include "store/redis_store.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace ondrel::gw {

namespace {

using Clock = std::chrono::steady_clock;

bool whole_number(const std::string &s, long lo, long hi, long *out)
{
    // Nine digits at most, so stol cannot overflow even a 32-bit long (999999999 is below
    // 2147483647). Signs and blanks are refused, which stol alone would take.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::stol(s);
    return *out >= lo && *out <= hi;
}

} // namespace

std::string RedisUrl::shown() const
{
    // This text goes into log lines, so it leaves the password out.
    return "redis://" + host + ":" + std::to_string(port) + "/" + std::to_string(db);
}

// Parts the text leaves out keep the defaults of RedisUrl. On failure *why is written without a
// check, so it must not be null.
std::optional<RedisUrl> parse_redis_url(const std::string &text, std::string *why)
{
    const std::string scheme = "redis://";
    if (text.rfind("rediss://", 0) == 0) {
        *why = "ONDREL_REDIS_URL: rediss:// (TLS) is not supported by Debian 12's hiredis; reach Redis over a "
               "private network or a tunnel";
        return std::nullopt;
    }
    if (text.rfind(scheme, 0) != 0) {
        *why = "ONDREL_REDIS_URL must look like redis://[:PASSWORD@]HOST:PORT/DB";
        return std::nullopt;
    }
    RedisUrl url;
    std::string rest = text.substr(scheme.size());
    // The last @ ends the password, and it is looked for before / and :, so a password may hold
    // all three. ":a@b/c@cache:6380/2" gives password "a@b/c", host "cache", port 6380 and
    // database 2. Nothing is %-decoded.
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string auth = rest.substr(0, at);
        if (auth.empty() || auth[0] != ':' || auth.size() == 1) {
            *why = "ONDREL_REDIS_URL: only a password may come before @, as redis://:PASSWORD@HOST:PORT/DB";
            return std::nullopt;
        }
        url.password = auth.substr(1);
        rest = rest.substr(at + 1);
    }
    std::string hostport = rest;
    if (const size_t slash = rest.find('/'); slash != std::string::npos) {
        hostport = rest.substr(0, slash);
        const std::string db = rest.substr(slash + 1);
        long n = 0;
        // A bare trailing slash is allowed and leaves n at 0, which selects database 0.
        if (!db.empty() && !whole_number(db, 0, 1000000, &n)) {
            *why = "ONDREL_REDIS_URL: the database after / must be a number";
            return std::nullopt;
        }
        url.db = static_cast<int>(n);
    }
    if (const size_t colon = hostport.rfind(':'); colon != std::string::npos) {
        long port = 0;
        if (!whole_number(hostport.substr(colon + 1), 1, 65535, &port)) {
            *why = "ONDREL_REDIS_URL: the port must be a number from 1 to 65535";
            return std::nullopt;
        }
        url.port = static_cast<int>(port);
        hostport = hostport.substr(0, colon);
    }
    // Brackets are refused, so an IPv6 address written as [::1]:6379 does not pass.
    if (hostport.empty() || hostport.find_first_of(" \t\r\n[]@") != std::string::npos) {
        *why = "ONDREL_REDIS_URL names no host";
        return std::nullopt;
    }
    url.host = hostport;
    return url;
}

struct RedisStore::Impl
{
    // One command and where its answer goes. At most one of the two callbacks is set; a SET has
    // neither, and its reply is dropped.
    struct Request
    {
        std::vector<std::string> argv;
        std::function<void(std::optional<std::string>)> done;                 // gets
        std::function<void(std::optional<std::vector<long long>>)> done_ints; // scripts
        // reply null: the connection went first.
        void answer(const redisReply *reply)
        {
            if (done) {
                // A missing key, an error and a lost connection all become nullopt. The string is
                // built with its length, so values may hold zero bytes.
                if (reply && reply->type == REDIS_REPLY_STRING)
                    done(std::string(reply->str, reply->len));
                else
                    done(std::nullopt);
            }
            if (done_ints)
                done_ints(integers(reply));
        }
        // All or nothing: one element that is not an integer voids the whole reply, so a caller
        // never gets a shortened list. An empty array gives an empty vector, not nullopt.
        static std::optional<std::vector<long long>> integers(const redisReply *reply)
        {
            if (!reply || reply->type != REDIS_REPLY_ARRAY)
                return std::nullopt;
            std::vector<long long> out;
            for (size_t i = 0; i < reply->elements; ++i) {
                if (reply->element[i]->type != REDIS_REPLY_INTEGER)
                    return std::nullopt;
                out.push_back(reply->element[i]->integer);
            }
            return out;
        }
    };

    RedisStoreSettings settings;
    Log log;
    std::function<void(bool)> on_state;

    std::mutex mutex; // guards queue and stopping
    std::deque<Request> queue;
    bool stopping = false;
    int wake_fd = -1;
    std::thread thread;
    // Taken and not yet answered; every taken request is answered exactly once.
    std::atomic<size_t> outstanding{0};
    // Ready and not failing: only then are commands taken at all.
    std::atomic<bool> usable{false};

    // The store's thread only, from here on.
    redisAsyncContext *ac = nullptr;
    // What hiredis last asked to be polled for; run() turns these into poll events on each pass.
    bool want_read = false, want_write = false;
    bool ready = false; // connected, authenticated, database chosen
    // next_attempt starts at the clock's epoch, so the first pass of run() connects at once.
    Clock::time_point connect_deadline, next_attempt;
    std::chrono::milliseconds pause{100};
    // When each command awaiting its reply was sent, oldest first (Redis
    // answers in order).
    std::deque<Clock::time_point> sent;
    // Unchecked differs from both results, so the first one is reported whichever way it goes.
    enum class State { Unchecked, Ok, Failing } state = State::Unchecked;

    Impl(RedisStoreSettings s, Log l, std::function<void(bool)> f)
        : settings(std::move(s)),
          log(std::move(l)),
          on_state(std::move(f))
    {
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Started last, since run() uses the other members, wake_fd among them, straight away.
        thread = std::thread([this] { run(); });
    }

    void wake() const
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    // Redis failing, or too many commands unanswered: a miss at once, rather
    // than a queue and hiredis' buffers growing for as long as Redis is away.
    void enqueue(Request r)
    {
        if (usable) {
            // Counting before comparing keeps two callers from both taking the last place. With a
            // limit of 2, the third caller gets 2 back from fetch_add, is refused and takes its
            // count back below.
            if (outstanding.fetch_add(1) < settings.max_in_flight) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!stopping) {
                    queue.push_back(std::move(r));
                    wake();
                    return;
                }
            }
            --outstanding;
        }
        // The callback of a refused command runs here, on the caller's thread and before enqueue
        // returns, so a caller must not hold a lock that its callback takes.
        r.answer(nullptr);
    }

    // A taken request's one answer; no lock is held.
    void finish(Request &r, const redisReply *reply)
    {
        // The place is given back before the callback runs, so a callback may send a further
        // command even at the limit. It also means the count can reach 0 while the last callback
        // is still running.
        --outstanding;
        r.answer(reply);
    }

    // Acts only when the state changes, so an outage with many failed attempts gives one log line
    // and one on_state call, with the first reason. Runs on the store's thread, and so does
    // on_state.
    void change(State to, const std::string &why)
    {
        if (state == to)
            return;
        state = to;
        if (to != State::Ok)
            usable = false;
        if (to == State::Ok)
            log.line("shared store " + settings.url.shown() + ": reachable");
        else
            log.line("shared store " + settings.url.shown() + ": failing (" + why
                     + "); cache lookups miss and limits count per instance until it is back");
        if (on_state)
            on_state(to == State::Ok);
    }

    // hiredis' event hooks: record what to poll for.
    static void add_read(void *p) { static_cast<Impl *>(p)->want_read = true; }
    static void del_read(void *p) { static_cast<Impl *>(p)->want_read = false; }
    static void add_write(void *p) { static_cast<Impl *>(p)->want_write = true; }
    static void del_write(void *p) { static_cast<Impl *>(p)->want_write = false; }
    // Called as hiredis frees the context, whatever the reason.
    static void cleanup(void *p)
    {
        Impl *d = static_cast<Impl *>(p);
        d->ac = nullptr;
        d->ready = false;
        d->usable = false;
        d->sent.clear(); // every callback has had its null reply by now
        d->want_read = d->want_write = false;
        d->next_attempt = Clock::now() + d->pause;
        // Doubles the wait for the attempt after this one: 100 ms, 200, 400 and so on up to
        // retry_max. Only an answered PING resets it, so a server that accepts connections but
        // refuses the password is still backed off from.
        d->pause = std::min(d->pause * 2, d->settings.retry_max);
    }

    static void on_connect(const redisAsyncContext *c, int status)
    {
        Impl *d = static_cast<Impl *>(c->data);
        // hiredis frees the context itself after a failed connect, so there is no free here;
        // cleanup then sets the next attempt.
        if (status != REDIS_OK)
            d->change(State::Failing, c->errstr[0] ? c->errstr : "cannot connect");
    }

    static void on_disconnect(const redisAsyncContext *c, int status)
    {
        Impl *d = static_cast<Impl *>(c->data);
        // Even an orderly close by the server counts as failing, unless the store is being
        // stopped. The check takes the mutex, so hiredis must not be called with it held.
        if (status != REDIS_OK || !d->stopping_now())
            d->change(State::Failing, c->errstr[0] ? c->errstr : "connection closed");
    }

    bool stopping_now()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    // AUTH and SELECT go first; the store is ready once PING answers.
    static void on_setup(redisAsyncContext *c, void *r, void *)
    {
        Impl *d = static_cast<Impl *>(c->data);
        const redisReply *reply = static_cast<redisReply *>(r);
        if (!reply)
            return;
        if (reply->type == REDIS_REPLY_ERROR) {
            // The reply may say "invalid password" but never holds it.
            d->change(State::Failing, std::string("refused: ") + std::string(reply->str, reply->len));
            // Lets replies already due arrive before closing, so on_ping may still be called after
            // this.
            redisAsyncDisconnect(c);
        }
    }

    static void on_ping(redisAsyncContext *c, void *r, void *)
    {
        Impl *d = static_cast<Impl *>(c->data);
        const redisReply *reply = static_cast<redisReply *>(r);
        // After a refused SELECT the PING behind it can still succeed; the flag check keeps the
        // store from becoming ready on the wrong database. If PING itself is refused, ready stays
        // false and the connect deadline ends the connection.
        if (!reply || reply->type == REDIS_REPLY_ERROR || (c->c.flags & REDIS_DISCONNECTING))
            return;
        d->ready = true;
        d->pause = std::chrono::milliseconds(100);
        d->change(State::Ok, "");
        d->usable = true;
    }

    // Every command taken from a caller, sets included: each counts until it
    // is answered.
    static void on_reply(redisAsyncContext *c, void *r, void *priv)
    {
        Impl *d = static_cast<Impl *>(c->data);
        // Takes back the ownership that issue() released, so the request is freed on every path.
        std::unique_ptr<Request> request(static_cast<Request *>(priv));
        // Replies come in the order of sending, so the front entry belongs to this command. AUTH,
        // SELECT and PING have callbacks of their own and are never entered in sent.
        if (!d->sent.empty())
            d->sent.pop_front();
        d->finish(*request, static_cast<redisReply *>(r));
    }

    int send(const std::vector<std::string> &argv, redisCallbackFn *fn, void *priv)
    {
        // The pointers refer into argv and need to last only for this call, as hiredis formats the
        // command before it returns. Passing lengths lets keys and values hold any byte.
        std::vector<const char *> args;
        std::vector<size_t> lens;
        for (const std::string &a : argv) {
            args.push_back(a.data());
            lens.push_back(a.size());
        }
        return redisAsyncCommandArgv(ac, fn, priv, static_cast<int>(args.size()), args.data(), lens.data());
    }

    void connect()
    {
        ac = redisAsyncConnect(settings.url.host.c_str(), settings.url.port);
        if (!ac) {
            next_attempt = Clock::now() + pause;
            change(State::Failing, "out of memory");
            return;
        }
        if (ac->err) {
            const std::string why = ac->errstr;
            redisAsyncContext *failed = ac;
            ac = nullptr; // never given our hooks: free it as it is
            redisAsyncFree(failed);
            // cleanup was not installed on this context, so the back-off it would have done is
            // repeated here.
            next_attempt = Clock::now() + pause;
            pause = std::min(pause * 2, settings.retry_max);
            change(State::Failing, why);
            return;
        }
        // The hooks must be in place before the first command, because hiredis calls add_write as
        // it queues one.
        ac->data = this;
        ac->ev.data = this;
        ac->ev.addRead = add_read;
        ac->ev.delRead = del_read;
        ac->ev.addWrite = add_write;
        ac->ev.delWrite = del_write;
        ac->ev.cleanup = cleanup;
        want_read = false;
        want_write = true; // the non-blocking connect ends with the socket writable
        redisAsyncSetConnectCallback(ac, on_connect);
        redisAsyncSetDisconnectCallback(ac, on_disconnect);
        connect_deadline = Clock::now() + settings.connect_timeout;
        // All three are queued at once without waiting for each other's replies; Redis handles
        // them in order. They count neither in outstanding nor in sent, and connect_deadline
        // limits them instead.
        if (!settings.url.password.empty())
            send({"AUTH", settings.url.password}, on_setup, nullptr);
        if (settings.url.db != 0)
            send({"SELECT", std::to_string(settings.url.db)}, on_setup, nullptr);
        send({"PING"}, on_ping, nullptr);
    }

    void issue(Request &r)
    {
        // The connection may have been lost between enqueue's look at usable and now; such a
        // command is answered as a miss and not kept for the next connection.
        if (!ac || !ready) {
            finish(r, nullptr);
            return;
        }
        // hiredis keeps the command's bytes; the words are not needed again.
        const std::vector<std::string> argv = std::move(r.argv);
        // hiredis carries only a raw pointer to the callback, so the request needs a heap address
        // that outlives this pass's work queue.
        auto owned = std::make_unique<Request>(std::move(r));
        if (send(argv, on_reply, owned.get()) != REDIS_OK) {
            finish(*owned, nullptr); // hiredis refused it and will never call back
            return;
        }
        owned.release(); // on_reply's now
        sent.push_back(Clock::now());
    }

    void run()
    {
        while (true) {
            std::deque<Request> work;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                    break;
                // Takes the whole queue in one go, so that sending and callbacks run without the
                // mutex; a callback that calls get() would otherwise deadlock.
                work.swap(queue);
            }
            for (Request &r : work)
                issue(r);

            const auto now = Clock::now();
            if (!ac && now >= next_attempt)
                connect();
            int timeout_ms = 1000;
            const auto until = [&](Clock::time_point t) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
                // The cast drops fractions, so 1 ms is added: 250.7 ms left gives 251, not a
                // wake-up just too early and a busy loop. A deadline already past gives 0, and the
                // upper bound lets a deadline only shorten the wait.
                timeout_ms = static_cast<int>(std::clamp<long long>(ms + 1, 0, timeout_ms));
            };
            if (!ac)
                until(next_attempt);
            else if (!ready)
                until(connect_deadline);
            else if (!sent.empty())
                until(sent.front() + settings.command_timeout);

            // poll ignores an entry whose descriptor is -1, so without a connection only the
            // eventfd can end the wait early.
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
            if (ac) {
                fds[1].fd = ac->c.fd;
                fds[1].events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
            }
            if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
                break;
            // One read clears any number of wake-ups. It comes before the queue is taken at the
            // top of the next pass; in the opposite order, a request queued in between would lose
            // its wake-up and wait out the poll.
            if (fds[0].revents) {
                uint64_t n;
                [[maybe_unused]] const ssize_t got = ::read(wake_fd, &n, sizeof n);
            }
            // Hang-ups and errors go to the read handler too, where hiredis finds the failure and
            // closes the connection.
            if (ac && fds[1].revents & (POLLIN | POLLHUP | POLLERR))
                redisAsyncHandleRead(ac);
            // ac is tested again because the read handler may have freed the context, in which
            // case cleanup has set it to null.
            if (ac && fds[1].revents & POLLOUT)
                redisAsyncHandleWrite(ac);
            if (ac && !ready && Clock::now() >= connect_deadline) {
                change(State::Failing, "no answer within " + std::to_string(settings.connect_timeout.count()) + " ms");
                redisAsyncFree(ac); // answers what waits with nullopt
            } else if (ac && ready && !sent.empty() && Clock::now() >= sent.front() + settings.command_timeout) {
                // Alive but not answering (stopped, wedged, packets dropped):
                // as good as down, and what waits behind it would only pile up.
                change(State::Failing, "no answer within " + std::to_string(settings.command_timeout.count()) + " ms");
                // change() has to come first: this free also calls on_disconnect, whose plain
                // "connection closed" would otherwise be logged in place of the real reason.
                redisAsyncFree(ac);
            }
        }
        // The free answers the commands already sent with a null reply; those still queued are
        // answered below. Once stopping is set enqueue adds nothing more, so no request is left
        // without its answer.
        if (ac)
            redisAsyncFree(ac);
        std::deque<Request> left;
        {
            std::lock_guard<std::mutex> lock(mutex);
            left.swap(queue);
        }
        for (Request &r : left)
            finish(r, nullptr);
    }

    // May be called again: once the thread is joined, a further call returns at once. It must not
    // be called from a callback running on the store's thread, which would then be joining itself.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping && !thread.joinable())
                return;
            stopping = true;
        }
        wake();
        if (thread.joinable())
            thread.join();
    }

    ~Impl()
    {
        // The thread polls wake_fd and stop() writes to it, so it is closed only after the join.
        stop();
        ::close(wake_fd);
    }
};

RedisStore::RedisStore(RedisStoreSettings settings, Log log, std::function<void(bool ok)> on_state)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(log), std::move(on_state)))
{}

// Defined here because unique_ptr needs the complete Impl to destroy it. That stops the thread, so
// the callbacks still due run before the destructor returns.
RedisStore::~RedisStore() = default;

void RedisStore::get(std::string key, std::function<void(std::optional<std::string>)> done)
{
    impl_->enqueue({{"GET", std::move(key)}, std::move(done), nullptr});
}

void RedisStore::eval(std::string script, std::vector<std::string> keys, std::vector<std::string> args,
                      std::function<void(std::optional<std::vector<long long>>)> done)
{
    // EVAL needs the number of keys to tell them from the arguments: keys {a, b} and args {5} are
    // sent as EVAL script 2 a b 5.
    std::vector<std::string> argv{"EVAL", std::move(script), std::to_string(keys.size())};
    argv.insert(argv.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    impl_->enqueue({std::move(argv), nullptr, std::move(done)});
}

// Nobody is told whether the value was stored. Redis refuses an expiry of 0, so ttl must be at
// least one second.
void RedisStore::set(std::string key, std::string value, std::chrono::seconds ttl)
{
    impl_->enqueue({{"SET", std::move(key), std::move(value), "EX", std::to_string(ttl.count())}, nullptr, nullptr});
}

void RedisStore::stop()
{
    impl_->stop();
}

// Covers queued commands as well as sent ones, and for a moment also one that enqueue is about to
// refuse.
size_t RedisStore::pending() const
{
    return impl_->outstanding;
}

} // namespace ondrel::gw
