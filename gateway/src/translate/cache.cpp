/*
 * Keeps translated texts in a list ordered by last use, with a hash index from key to list node.
 * The list owns the strings and the index only views them, so an entry must enter the list before
 * the index and leave the index before the list. One mutex guards both and the counters, whose
 * byte total decides evictions.
 */
#include "translate/cache.h"

namespace ondrel::gw {

TranslationCache::TranslationCache(size_t max_bytes, std::chrono::seconds ttl, std::function<TimePoint()> now)
    : max_bytes_(max_bytes),
      ttl_(ttl),
      now_(std::move(now))
{}

std::string TranslationCache::key(std::string_view chain, std::string_view target, std::string_view content)
{
    // Chain and target never hold a NUL, so the key cannot be ambiguous.
    std::string k;
    k.reserve(chain.size() + target.size() + content.size() + 2);
    k.append(chain).append(1, '\0').append(target).append(1, '\0').append(content);
    return k;
}

// The caller holds mutex_. The cost and the key are read from the node, so freeing it comes last.
void TranslationCache::erase_locked(std::list<Entry>::iterator it)
{
    stats_.bytes -= it->cost();
    --stats_.entries;
    index_.erase(std::string_view(it->key));
    lru_.erase(it);
}

std::optional<std::string> TranslationCache::get(const std::string &key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(std::string_view(key));
    if (found == index_.end()) {
        ++stats_.misses;
        return std::nullopt;
    }
    const auto it = found->second;
    // Age counts from put, and a hit does not extend it. An expired entry goes when it is asked
    // for or evicted.
    if (now() >= it->expires) {
        erase_locked(it);
        ++stats_.misses;
        return std::nullopt;
    }
    // splice relinks the node without moving it, so the index's iterator and key view stay valid.
    lru_.splice(lru_.begin(), lru_, it);
    ++stats_.hits;
    return it->text;
}

void TranslationCache::put(const std::string &key, std::string text)
{
    Entry entry{key, std::move(text), now() + ttl_};
    const size_t cost = entry.cost();
    std::lock_guard<std::mutex> lock(mutex_);
    // The old entry goes before the size test, so a replacement too large to keep still removes
    // the outdated text.
    if (const auto found = index_.find(std::string_view(key)); found != index_.end())
        erase_locked(found->second);
    if (cost > max_bytes_)
        return;
    // With a limit of 1000, 800 bytes held and a new cost of 300, the oldest entries go until at
    // most 700 remain.
    while (stats_.bytes + cost > max_bytes_ && !lru_.empty())
        erase_locked(std::prev(lru_.end()));
    lru_.push_front(std::move(entry));
    // The view must be of the key inside the list node; the local entry has been moved from.
    index_.emplace(std::string_view(lru_.front().key), lru_.begin());
    stats_.bytes += cost;
    ++stats_.entries;
}

TranslationCache::Stats TranslationCache::stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

CallObserver keeping_complete(CallObserver observer, std::function<void(const std::string &text)> keep)
{
    // Kept before the result is handed on, with no lock of ours held: `done`
    // may take the exchange's lock, and `keep` the cache's.
    observer.done = [keep = std::move(keep), done = std::move(observer.done)](CallResult r) {
        if (r.code == 200 && !r.truncated)
            keep(r.text);
        // Comes after keep because it moves the text away.
        done(std::move(r));
    };
    return observer;
}

} // namespace ondrel::gw
