#pragma once
// Where whole translations are kept: in this process, or in Redis (shared by
// every instance) with each lookup bounded in time, or nowhere. Only
// complete answers are kept, under a key that holds everything that may
// change the answer.

#include "api/metrics.h"
#include "config/config.h"
#include "store/redis_store.h"
#include "translate/cache.h"
#include "translate/translator.h"
#include "transport/event_loop.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ondrel::gw {

class CachePolicy
{
public:
    explicit CachePolicy(const Config &config);

    // Set once before the server starts. scope: the vendors and the model
    // that may answer ("baidu,llm/qwen2.5:7b"), part of every key.
    void set_scope(std::string scope) { scope_ = std::move(scope); }
    // The cache in this process; null: none.
    void set_local(std::shared_ptr<TranslationCache> cache) { local_ = std::move(cache); }
    // The cache in Redis instead; a null store leaves it as it is.
    void set_shared(RedisStore *store, EventLoop *loop);

    // The request's answer kept in this process (vendor "cache"), or the call
    // under way: a lookup in Redis, then `translator` on a miss; or
    // `translator` at once. What that call answers completely is kept.
    std::variant<CallResult, std::shared_ptr<CallHandle>> translate(const TranslateRequest &request,
                                                                    CallObserver observer, Translator &translator);

    // For /metrics; nullopt without a cache. Bytes and entries are Redis' own to tell.
    std::optional<Metrics::CacheFigures> figures() const;

    // The cache key of a whole text: the vendors, the model that may have
    // answered and the glossary that applied are part of the answer.
    std::string key(const TranslateRequest &request) const;
    // The key in Redis: a prefix, and a hash so the key's length does not grow
    // with the text and no user text is visible in Redis' key space.
    static std::string shared_key(const std::string &key);

private:
    // A lookup in Redis, bounded in time, then the translator on a miss.
    std::shared_ptr<CallHandle> shared_lookup(const TranslateRequest &request, CallObserver observer,
                                              Translator &translator);

    const Config &config_;
    std::string scope_;
    std::shared_ptr<TranslationCache> local_; // null: off, or shared
    RedisStore *shared_ = nullptr;            // null: the cache is in process
    EventLoop *loop_ = nullptr;
    std::atomic<size_t> shared_hits_{0}, shared_misses_{0};
};

} // namespace ondrel::gw
