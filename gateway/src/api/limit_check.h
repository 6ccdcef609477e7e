#pragma once
// Each user's limits applied to requests: counted in Redis when there is one
// (so they hold across instances; a slow or silent Redis leaves each
// instance counting on its own), else in this process; the 429 reply of a
// request over a limit, and GET /usage, a caller's own counts.

#include "api/deferred.h"
#include "api/metrics.h"
#include "api/user_limits.h"
#include "config/config.h"
#include "server/reply.h"
#include "store/redis_store.h"
#include "transport/call.h"
#include "transport/event_loop.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ondrel::gw {

class LimitCheck
{
public:
    // Counts what it lets in, per user, in `metrics`.
    LimitCheck(const Config &config, Metrics &metrics);

    // Set once before the server starts: the counts then live in Redis.
    void set_shared(RedisStore *store, EventLoop *loop);
    // Whether requests wait for Redis to be counted: there are limits to
    // hold across instances, and a Redis to hold them.
    bool shared() const { return store_ && limits_.any(); }

    // Counted here: the 429 reply when the user is over a limit; otherwise
    // the request is counted.
    std::optional<Reply> take(const std::string &user, const std::string &text);
    // Counted in Redis, bounded in time (then counted here alone): `next`
    // unless over a limit, whose 429 then reaches the observer.
    std::shared_ptr<CallHandle> take_shared(const std::string &user, const std::string &text, CallObserver observer,
                                            Deferred::Start next);

    // GET /usage for `user`, from Redis when the limits are counted there
    // (bounded in time), else from this instance. key: the caller's key as
    // {"id", "expires"}, or null.
    std::variant<Reply, std::shared_ptr<CallHandle>> usage(const std::string &user, nlohmann::json key,
                                                           CallObserver observer);

private:
    const Config &config_;
    Metrics &metrics_;
    UserLimits limits_;
    RedisStore *store_ = nullptr; // null: counted in this process
    EventLoop *loop_ = nullptr;
};

} // namespace ondrel::gw
