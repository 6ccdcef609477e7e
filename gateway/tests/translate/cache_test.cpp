// The translation cache: what counts as the same request, the byte bound
// (least recently used go first), expiry, and keeping only complete answers.
// What the gateway keeps there, and when, is the cache policy's (api/).

#include "config/settings.h"
#include "translate/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace ondrel::gw::test {
namespace {

using namespace std::chrono_literals;

struct FakeClock
{
    std::shared_ptr<std::atomic<long>> ms = std::make_shared<std::atomic<long>>(0);
    std::function<std::chrono::steady_clock::time_point()> fn() const
    {
        auto p = ms;
        const auto origin = std::chrono::steady_clock::now();
        return [p, origin] { return origin + std::chrono::milliseconds(p->load()); };
    }
};

// What an entry costs besides its key and text (nodes, index bucket,
// allocator headers), as the cache counts it.
constexpr size_t kBookkeeping = 256;

TEST(TranslationCache, HitsMissesAndTheKeysParts)
{
    TranslationCache cache(1000, 60s);
    const std::string k = TranslationCache::key("baidu,llm", "en", "你好");
    EXPECT_FALSE(cache.get(k));
    cache.put(k, "hello");
    EXPECT_EQ(cache.get(k), "hello");
    // Each part of the key matters, and so does every byte of the content.
    // The last two hold the same bytes as the stored key, with a boundary
    // between parts moved: the parts must stay apart in the key.
    for (const std::string &other :
         {TranslationCache::key("llm", "en", "你好"), TranslationCache::key("baidu,llm", "zh-cn", "你好"),
          TranslationCache::key("baidu,llm", "en", "你好 "), TranslationCache::key("baidu,llme", "n", "你好"),
          TranslationCache::key("baidu,llm", "e", "n你好")})
        EXPECT_FALSE(cache.get(other));
    const auto s = cache.stats();
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.misses, 6u);
    EXPECT_EQ(s.entries, 1u);
    EXPECT_EQ(s.bytes, k.size() + 5 + kBookkeeping);
}

TEST(TranslationCache, TheByteBoundEvictsTheLeastRecentlyUsed)
{
    // Keys of 5 bytes, texts of 5: each entry costs 10 bytes and its
    // bookkeeping; room for two.
    constexpr size_t kEntry = 10 + kBookkeeping;
    TranslationCache cache(2 * kEntry, 60s);
    cache.put("key-a", "aaaaa");
    cache.put("key-b", "bbbbb");
    EXPECT_EQ(cache.stats().bytes, 2 * kEntry); // exactly at the bound: both kept
    EXPECT_TRUE(cache.get("key-a"));            // a is now the most recent
    cache.put("key-c", "ccccc");
    EXPECT_TRUE(cache.get("key-a"));
    EXPECT_FALSE(cache.get("key-b"));
    EXPECT_TRUE(cache.get("key-c"));
    EXPECT_EQ(cache.stats().bytes, 2 * kEntry);

    // Replacing an entry counts its new size only.
    cache.put("key-a", "a");
    EXPECT_EQ(cache.stats().bytes, 2 * kEntry - 4);

    // Larger than the whole bound: not kept, and nothing is evicted for it.
    cache.put("key-d", std::string(2 * kEntry - 5 - kBookkeeping + 1, 'd'));
    EXPECT_FALSE(cache.get("key-d"));
    EXPECT_TRUE(cache.get("key-a"));
    EXPECT_TRUE(cache.get("key-c"));

    // One that needs both places pushes both out.
    cache.put("key-e", std::string(2 * kEntry - 5 - kBookkeeping, 'e'));
    EXPECT_EQ(cache.stats().entries, 1u);
    EXPECT_EQ(cache.stats().bytes, 2 * kEntry);
}

TEST(TranslationCache, SmallEntriesCountTheirBookkeeping)
{
    // A megabyte holds a few thousand one-word entries, not a hundred thousand:
    // each costs its nodes and headers besides its text.
    TranslationCache cache(1024 * 1024, 60s);
    for (int i = 0; i < 100000; ++i)
        cache.put(std::to_string(i), "x");
    EXPECT_LE(cache.stats().entries, 1024u * 1024 / kBookkeeping);
    EXPECT_LE(cache.stats().bytes, 1024u * 1024);
}

TEST(TranslationCache, EntriesExpireAfterTheTtl)
{
    FakeClock clock;
    TranslationCache cache(1000, 10s, clock.fn());
    cache.put("k", "v");
    clock.ms->store(9999);
    EXPECT_EQ(cache.get("k"), "v");
    clock.ms->store(10000);
    EXPECT_FALSE(cache.get("k"));
    EXPECT_EQ(cache.stats().bytes, 0u) << "an expired entry frees its bytes";
    // Put again: a fresh ten seconds from now.
    cache.put("k", "v2");
    clock.ms->store(19999);
    EXPECT_EQ(cache.get("k"), "v2");
}

TEST(KeepingComplete, KeepsOnlyCompleteAnswersAndHandsEveryResultOnAsItCame)
{
    CallResult cut;
    cut.text = "half an ans";
    cut.truncated = true;
    CallResult answered;
    answered.text = "an answer";
    CallResult failed = CallResult::failure(502, "upstream status 500", {500});
    failed.text = "an error page";
    const struct
    {
        const char *name;
        CallResult result;
        bool kept;
    } cases[] = {
        {"a complete answer", answered, true},
        {"an empty answer", CallResult{}, true},
        {"cut at the token limit", cut, false},
        {"a back-end error", failed, false},
        {"cancelled", CallResult::failure(499, "call cancelled"), false},
        {"over a user's limit", CallResult::failure(429, "limit reached"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> kept;
        std::vector<CallResult> handed;
        int progress = 0;
        CallObserver inner;
        inner.progress = [&progress] { ++progress; };
        inner.done = [&](CallResult r) {
            // Kept first: a lookup right after the answer finds it.
            EXPECT_EQ(kept.size(), c.kept ? 1u : 0u);
            handed.push_back(std::move(r));
        };
        CallObserver outer = keeping_complete(std::move(inner), [&kept](const std::string &t) { kept.push_back(t); });
        outer.progress();
        outer.done(c.result);
        EXPECT_EQ(progress, 1);
        EXPECT_EQ(kept, c.kept ? std::vector<std::string>{c.result.text} : std::vector<std::string>{});
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].code, c.result.code);
        EXPECT_EQ(handed[0].text, c.result.text);
        EXPECT_EQ(handed[0].message, c.result.message);
        EXPECT_EQ(handed[0].truncated, c.result.truncated);
        EXPECT_EQ(handed[0].statuses, c.result.statuses);
    }
}

TEST(CacheConfig, SizeAndTtlFromTheEnvironmentOrFlags)
{
    const struct
    {
        std::vector<std::string> args;
        size_t bytes;
        long ttl;
        bool ok;
    } cases[] = {
        {{}, size_t{64} << 20, 86400, true},
        {{"--cache-mb", "0"}, 0, 86400, true},
        {{"--cache-mb", "1", "--cache-ttl", "60"}, size_t{1} << 20, 60, true},
        {{"--cache-mb", "-1"}, 0, 0, false},
        {{"--cache-mb", "65537"}, 0, 0, false},
        {{"--cache-ttl", "0"}, 0, 0, false},
        {{"--cache-ttl", "1d"}, 0, 0, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"ondrel-gateway"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandLine cl = parse_command_line(args, [](const char *) -> std::optional<std::string> { return {}; });
        ASSERT_EQ(cl.action == CommandLine::Action::Run, c.ok) << cl.message;
        if (c.ok) {
            EXPECT_EQ(cl.config.cache_bytes, c.bytes);
            EXPECT_EQ(cl.config.cache_ttl.count(), c.ttl);
        }
    }
    const CommandLine env = parse_command_line({"ondrel-gateway"}, [](const char *name) -> std::optional<std::string> {
        if (std::string(name) == "ONDREL_CACHE_MB")
            return "2";
        if (std::string(name) == "ONDREL_CACHE_TTL")
            return "5";
        return {};
    });
    EXPECT_EQ(env.config.cache_bytes, size_t{2} << 20);
    EXPECT_EQ(env.config.cache_ttl.count(), 5);
}

} // namespace
} // namespace ondrel::gw::test
