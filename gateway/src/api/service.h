#pragma once
// The app's protocol: who may ask (the client token), what a request must
// hold, the two endpoints (translation with its cache, improvement through
// the chat model), and what /healthz and /metrics tell.

#include "api/cache_policy.h"
#include "api/client_keys.h"
#include "api/health.h"
#include "api/limit_check.h"
#include "api/metrics.h"
#include "api/user_limits.h"
#include "chat/chat_model.h"
#include "server/exchange.h"
#include "store/redis_store.h"
#include "translate/cache.h"
#include "translate/chain.h"
#include "translate/translator.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ondrel::gw {

// The back-ends the endpoints use; a missing one comes with the reason its
// endpoint answers 503.
struct Backends
{
    std::shared_ptr<ChatModel> chat;
    std::string chat_missing;
    std::unique_ptr<Translator> translator;
    std::string translator_missing;
    std::string chain_name; // "baidu,llm", part of every cache key
    // Shared with the llm translator, which keeps its pieces there; null: off.
    std::shared_ptr<TranslationCache> cache;
};

class Service : public ExchangeHost, public ChainEvents
{
public:
    // in_flight: requests the server is serving, read at each /metrics scrape.
    Service(const Config &config, std::function<size_t()> in_flight);

    // Set once before the server starts.
    void set_backends(Backends backends);
    // Set once before the server starts: the translation cache and the users'
    // counts then live in Redis (shared by every instance), not in this process.
    void set_shared_cache(RedisStore *store, EventLoop *loop);
    BackendHealth &health() { return health_; }
    // The gateway is stopping: /healthz answers 503 "draining" from now on,
    // so a load balancer takes this instance out; everything else is served.
    void drain() { draining_ = true; }
    const Backends &backends() const { return backends_; }

    // Reads the keys file (ONDREL_CLIENT_KEYS_FILE) again; false with *why
    // when it cannot be read or is malformed, and the keys read before stay.
    // Until a first read succeeds, no user is let in.
    bool reload_keys(std::string *why, std::string *warning = nullptr);
    size_t user_count() const;
    // Reads the glossary (ONDREL_GLOSSARY_FILE) and the users' own
    // (ONDREL_GLOSSARY_DIR) again, for the users known now; false with *why
    // when one cannot be used, and those read before stay.
    bool reload_glossary(std::string *why);
    // "glossary: 120 entries (3 users' own)"; empty without a glossary.
    std::string glossary_summary() const;

    // A chat call got its slot of the gateway-wide bound after `waited`.
    void queue_waited(const std::string &user, std::chrono::duration<double> waited);

    // ExchangeHost
    std::optional<Reply> admit(Route route, const RequestHead &head, Caller *caller) override;
    std::variant<Reply, std::shared_ptr<CallHandle>> serve(Route route, const Caller &caller, const std::string &body,
                                                           CallObserver observer) override;
    Reply reply_for(const CallResult &result, Route route) override;
    void finished(Route route, const Caller &caller, int code) override;

    // ChainEvents: every vendor's call and probe, for /metrics and /healthz.
    void attempted(const std::string &vendor, const CallResult &r, std::chrono::duration<double> took) override;
    void fell_back(const std::string &from) override;
    void probed(const std::string &vendor, ProbeResult r) override;

private:
    std::variant<Reply, std::shared_ptr<CallHandle>> translate(const std::string &user, const nlohmann::json &request,
                                                               CallObserver observer);
    std::variant<Reply, std::shared_ptr<CallHandle>> improve(const std::string &user, const nlohmann::json &request,
                                                             CallObserver observer);
    // GET /usage: the caller's own counts, from Redis when the limits are
    // counted there (bounded in time), else from this instance.
    std::variant<Reply, std::shared_ptr<CallHandle>> usage(const Caller &caller, CallObserver observer);
    // Who the Authorization header names: "-" for the shared token (or when
    // no token is required), a key of the keys file (expired or not), or nullopt.
    struct Identity
    {
        Caller caller;
        bool expired = false;
    };
    std::optional<Identity> identify(const RequestHead &head) const;
    std::shared_ptr<const Glossary> glossary_for(const std::string &user) const;
    Reply healthz() const;
    Reply metrics() const;

    const Config &config_;
    std::function<size_t()> in_flight_;
    Backends backends_;
    CachePolicy cache_;
    std::atomic<bool> draining_{false};
    mutable std::mutex keys_mutex_;
    std::shared_ptr<const ClientKeys> keys_;         // null: no keys file, or not read yet
    WallClock wall_clock_;                           // judges the keys' expiry
    std::shared_ptr<const GlossaryBook> glossaries_; // null: none configured
    Metrics metrics_;
    LimitCheck limits_; // counts into metrics_
    BackendHealth health_;
};

} // namespace ondrel::gw
