#pragma once
// Successful translations kept in memory, so the same text asked again (the
// app re-translates on every toggle) costs no back-end call or quota. Keyed
// by the vendor chain, target and exact content; bounded in bytes (least
// recently used go first) and by age.

#include "transport/call.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ondrel::gw {

class TranslationCache
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // An entry costs its key's and its text's bytes; one larger than
    // max_bytes is not kept. `now` empty: the steady clock.
    TranslationCache(size_t max_bytes, std::chrono::seconds ttl, std::function<TimePoint()> now = {});

    static std::string key(std::string_view chain, std::string_view target, std::string_view content);

    std::optional<std::string> get(const std::string &key);
    void put(const std::string &key, std::string text);

    struct Stats
    {
        size_t hits = 0, misses = 0, bytes = 0, entries = 0;
    };
    Stats stats() const;

private:
    struct Entry
    {
        std::string key;
        std::string text;
        TimePoint expires;
        // The text and the bookkeeping around it: the list and index nodes,
        // the index's bucket and the allocator's headers come to about 250
        // bytes an entry on 64-bit glibc (measured: 100,000 small entries).
        static constexpr size_t kOverhead = 256;
        size_t cost() const { return key.size() + text.size() + kOverhead; }
    };
    TimePoint now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }
    void erase_locked(std::list<Entry>::iterator it);

    const size_t max_bytes_;
    const std::chrono::seconds ttl_;
    std::function<TimePoint()> now_;
    mutable std::mutex mutex_;
    std::list<Entry> lru_;                                                   // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_; // views into lru_ keys
    Stats stats_;
};

// `observer` with its result handed to `keep` first when it is a complete
// answer: an error is asked again next time, and a text cut at the model's
// token limit is no answer to this request. Every cache of translations,
// in process or in Redis, keeps through this.
CallObserver keeping_complete(CallObserver observer, std::function<void(const std::string &text)> keep);

} // namespace ondrel::gw
