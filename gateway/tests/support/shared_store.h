#pragma once
// Gateways sharing a real Redis: their settings, what /healthz says of the
// store, and waiting for its state or for a key to appear in it.

#include "support/fake_upstream.h"
#include "support/redis_server.h"

#include <chrono>
#include <string>
#include <thread>

namespace ondrel::gw::test {

// Chat translation through llm_url, the cache and counts in `redis`.
inline Config shared_store_config(const std::string &llm_url, const RedisServer &redis)
{
    Config c = chat_test_config(llm_url);
    c.redis_url = redis.url();
    c.cache_ttl = std::chrono::seconds(600);
    c.timing.shared_retry_max = std::chrono::milliseconds(50);
    // A Redis that answers is never given up on here, however busy the machine:
    // the bound has tests of its own.
    c.timing.shared_lookup = std::chrono::seconds(10);
    c.timing.shared_command_timeout = std::chrono::seconds(10);
    return c;
}

inline json healthz_store(RunningGateway &gw)
{
    const auto r = gw.get("/healthz");
    return r ? json::parse(r->body, nullptr, false)["shared_store"] : json();
}

// Waits (bounded) until /healthz shows the shared store in `state`.
inline bool wait_store_state(RunningGateway &gw, const std::string &state,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        const json s = healthz_store(gw);
        if (s.is_object() && s.value("state", "") == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // polling a condition
    }
    return false;
}

// Waits (bounded) until Redis holds a key matching `pattern`; the cache is
// written after the answer went out.
inline std::string wait_key(const RedisServer &redis, const std::string &pattern)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        const auto keys = redis.command({"KEYS", pattern});
        if (keys && !keys->empty())
            return *keys;
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // polling a condition
    }
    return {};
}

} // namespace ondrel::gw::test
