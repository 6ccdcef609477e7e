#pragma once
// State shared by every gateway behind one load balancer, kept in Redis: the
// translation cache and the users' counters. Redis is an optimisation, never a dependency:
// while it is down a lookup is a miss at once, writes are dropped, and the
// store reconnects by itself with a growing pause. A Redis that stops
// answering (paused, wedged, a network that drops packets) counts as down once
// a command waits past command_timeout: its connection is dropped rather than
// commands piling up behind it.
//
// Why a thread of its own rather than the EventLoop: hiredis asks to watch
// its socket for writing as well as reading, and EventLoop::watch only
// reports readability (it was made for clients hanging up). A small poll loop
// here keeps every hiredis call on one thread, blocks neither the server nor
// the back-end loop, and a slow or wedged Redis cannot delay a back-end call.

#include "common/log.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

// redis://[:PASSWORD@]HOST[:PORT][/DB]
struct RedisUrl
{
    std::string host;
    int port = 6379;
    int db = 0;
    std::string password; // a secret: never logged

    // The URL without its password, for the log and /healthz.
    std::string shown() const;
};

// nullopt with *why (never quoting the password) when the URL is not one of
// the forms above.
std::optional<RedisUrl> parse_redis_url(const std::string &text, std::string *why);

struct RedisStoreSettings
{
    RedisUrl url;
    std::chrono::milliseconds connect_timeout{1000};
    // Pauses between attempts to reconnect grow from a tenth of a second to this.
    std::chrono::milliseconds retry_max{5000};
    // A command unanswered this long marks Redis failing, as a closed
    // connection would; Redis on the same network answers in a millisecond.
    std::chrono::milliseconds command_timeout{1000};
    // Commands sent or queued but unanswered; past this, new ones are misses
    // at once, so a slow Redis costs bounded memory.
    size_t max_in_flight = 1000;
};

class RedisStore
{
public:
    // on_state(ok): each change between reachable and failing, on the store's
    // thread; the store also logs one line per change.
    RedisStore(RedisStoreSettings settings, Log log, std::function<void(bool ok)> on_state);
    ~RedisStore();
    RedisStore(const RedisStore &) = delete;
    RedisStore &operator=(const RedisStore &) = delete;

    // The value, or nullopt (absent, or Redis down): done runs once, on the
    // store's thread, or on the caller's (before get returns) when the store is
    // down, stopped or has max_in_flight commands unanswered. Its caller must
    // then hold no lock done takes.
    void get(std::string key, std::function<void(std::optional<std::string>)> done);
    // EVAL of a script answering an array of integers, or nullopt (Redis down,
    // an error); done runs as get's does.
    void eval(std::string script, std::vector<std::string> keys, std::vector<std::string> args,
              std::function<void(std::optional<std::vector<long long>>)> done);
    // SET key value EX ttl; dropped while Redis is down or too many commands
    // are unanswered.
    void set(std::string key, std::string value, std::chrono::seconds ttl);

    // Ends the thread; pending lookups answer nullopt. Safe to call twice.
    void stop();

    // Commands taken but not yet answered (queued, or sent to Redis).
    size_t pending() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ondrel::gw
