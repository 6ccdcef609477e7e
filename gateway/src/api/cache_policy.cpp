/*
 * Answers a translation from a cache in this process or in Redis, and on a miss calls the
 * translator with an observer that stores the complete answer under the same key. A local hit
 * returns a result at once; the Redis path returns a handle, and the store's reply and the time
 * limit race to decide it through Deferred. Those callbacks hold this policy and the translator by
 * pointer or reference, so both must outlive the calls under way.
 */
#include "api/cache_policy.h"

#include "api/deferred.h"

#include <openssl/evp.h>

namespace ondrel::gw {

CachePolicy::CachePolicy(const Config &config) : config_(config) {}

void CachePolicy::set_shared(RedisStore *store, EventLoop *loop)
{
    shared_ = store;
    loop_ = loop;
    // translate() asks shared_ first and figures() asks local_ first, so the two must not both be
    // set: call this after set_local().
    if (shared_)
        local_.reset();
}

std::string CachePolicy::key(const TranslateRequest &request) const
{
    std::string scope = scope_;
    if (request.glossary)
        scope += "#" + request.glossary->version();
    return TranslationCache::key(scope, request.target, request.content);
}

std::string CachePolicy::shared_key(const std::string &key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out = "ondrel:cache:";
    for (unsigned i = 0; i < size; ++i) {
        // High four bits first: 0xa7 gives "a7", so 32 bytes make 64 digits.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::variant<CallResult, std::shared_ptr<CallHandle>>
CachePolicy::translate(const TranslateRequest &request, CallObserver observer, Translator &translator)
{
    if (shared_)
        return shared_lookup(request, std::move(observer), translator);
    if (!local_)
        return translator.translate(request, std::move(observer));
    std::string k = key(request);
    if (auto kept = local_->get(k)) {
        CallResult r;
        r.text = std::move(*kept);
        r.vendor = "cache";
        return r;
    }
    // The lambda owns a share of the cache, so the put still works if local_ is replaced while the
    // call runs.
    observer = keeping_complete(std::move(observer),
                                [cache = local_, k = std::move(k)](const std::string &text) { cache->put(k, text); });
    return translator.translate(request, std::move(observer));
}

std::shared_ptr<CallHandle> CachePolicy::shared_lookup(const TranslateRequest &request, CallObserver observer,
                                                       Translator &translator)
{
    std::string k = shared_key(key(request));
    // The request is copied because the caller's reference may be gone by the time a miss is
    // known; k is copied because get() below takes the original.
    auto start = [this, &translator, request, k](CallObserver obs) {
        obs = keeping_complete(std::move(obs),
                               [this, k](const std::string &text) { shared_->set(k, text, config_.cache_ttl); });
        return translator.translate(request, std::move(obs));
    };
    auto lookup = std::make_shared<Deferred>(*loop_, std::move(observer), std::move(start));
    // A slow Redis counts as a miss. The first proceed() or finish() wins, so a reply after the
    // bound changes neither the answer nor the counters.
    lookup->bound(config_.timing.shared_lookup, [this](Deferred &d) {
        if (d.proceed())
            ++shared_misses_;
    });
    shared_->get(std::move(k), [this, lookup](std::optional<std::string> text) {
        lookup->post([this, text = std::move(text)](Deferred &d) {
            if (!text) {
                if (d.proceed())
                    ++shared_misses_;
                return;
            }
            CallResult r;
            r.text = *text;
            r.vendor = "cache";
            if (d.finish(std::move(r)))
                ++shared_hits_;
        });
    });
    return lookup;
}

std::optional<Metrics::CacheFigures> CachePolicy::figures() const
{
    if (local_) {
        const TranslationCache::Stats s = local_->stats();
        return Metrics::CacheFigures{s.hits, s.misses, s.bytes, s.entries};
    }
    if (shared_)
        return Metrics::CacheFigures{shared_hits_.load(), shared_misses_.load(), 0, 0};
    return std::nullopt;
}

} // namespace ondrel::gw
