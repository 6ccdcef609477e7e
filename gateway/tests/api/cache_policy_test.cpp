// The translation cache's policy: what a key holds, a hit answered at once,
// only complete answers kept, in this process or in Redis shared by every
// instance with each lookup bounded in time.

#include "api/cache_policy.h"
#include "support/fake_upstream.h"
#include "support/redis_server.h"
#include "support/shared_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace ondrel::gw::test {
namespace {

using namespace std::chrono_literals;

// Records what it is asked; the test answers through the observers it kept.
class FakeTranslator : public Translator
{
public:
    std::vector<TranslateRequest> asked;
    std::vector<CallObserver> observers;

    std::shared_ptr<CallHandle> translate(const TranslateRequest &request, CallObserver observer) override
    {
        asked.push_back(request);
        observers.push_back(std::move(observer));
        return nullptr;
    }
    ProbeResult probe(const Log &, Clock::time_point) override { return ProbeResult::Unchecked; }
};

TranslateRequest ask(const std::string &content, const std::string &target = "en",
                     std::shared_ptr<const Glossary> glossary = nullptr)
{
    return TranslateRequest{content, target, std::move(glossary), "-"};
}

TEST(CachePolicy, AKeyHoldsEverythingThatMayChangeTheAnswer)
{
    Config config = test_config();
    CachePolicy policy(config);
    policy.set_scope("baidu,llm/m");
    const auto glossary = std::make_shared<const Glossary>(std::vector<GlossaryEntry>{{"林晓月", "Lin Xiaoyue"}});
    const auto other = std::make_shared<const Glossary>(std::vector<GlossaryEntry>{{"林晓月", "Lin Hsiao-yueh"}});
    const std::string key = policy.key(ask("你好", "en", glossary));
    EXPECT_EQ(policy.key(ask("你好", "en", glossary)), key);
    const struct
    {
        const char *name;
        TranslateRequest request;
    } others[] = {
        {"no glossary", ask("你好", "en")},
        {"another glossary", ask("你好", "en", other)},
        {"another target", ask("你好", "zh-cn", glossary)},
        {"other content", ask("你好 ", "en", glossary)},
    };
    for (const auto &o : others)
        EXPECT_NE(policy.key(o.request), key) << o.name;
    CachePolicy other_model(config);
    other_model.set_scope("baidu,llm/m2");
    EXPECT_NE(other_model.key(ask("你好", "en", glossary)), key) << "another model";

    // In Redis: a prefix and the key's SHA-256, whatever the text's length.
    EXPECT_EQ(CachePolicy::shared_key("abc"),
              "ondrel:cache:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(CachePolicy::shared_key(std::string(100000, 'x')).size(), 13u + 64u);
}

TEST(CachePolicy, InProcessAHitAnswersAtOnceAndOnlyCompleteAnswersAreKept)
{
    CallResult complete;
    complete.text = "hello";
    CallResult cut;
    cut.text = "hel";
    cut.truncated = true;
    const struct
    {
        const char *name;
        CallResult answer;
        bool kept;
    } cases[] = {
        {"a complete answer", complete, true},
        {"cut at the token limit", cut, false},
        {"a back-end error", CallResult::failure(502, "upstream status 500"), false},
        {"cancelled", CallResult::failure(499, "call cancelled"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Config config = test_config();
        CachePolicy policy(config);
        policy.set_local(std::make_shared<TranslationCache>(1 << 20, 60s));
        FakeTranslator translator;
        std::vector<CallResult> handed;
        CallObserver observer;
        observer.done = [&handed](CallResult r) { handed.push_back(std::move(r)); };

        auto first = policy.translate(ask("你好"), observer, translator);
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<CallHandle>>(first)) << "a hit in an empty cache";
        ASSERT_EQ(translator.observers.size(), 1u);
        translator.observers[0].done(c.answer);
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].code, c.answer.code);
        EXPECT_EQ(handed[0].text, c.answer.text);

        auto second = policy.translate(ask("你好"), observer, translator);
        if (c.kept) {
            ASSERT_TRUE(std::holds_alternative<CallResult>(second));
            EXPECT_EQ(std::get<CallResult>(second).text, "hello");
            EXPECT_EQ(std::get<CallResult>(second).vendor, "cache");
            EXPECT_EQ(translator.asked.size(), 1u);
        } else {
            EXPECT_TRUE(std::holds_alternative<std::shared_ptr<CallHandle>>(second));
            EXPECT_EQ(translator.asked.size(), 2u);
        }
        const auto figures = policy.figures();
        ASSERT_TRUE(figures);
        EXPECT_EQ(figures->hits, c.kept ? 1u : 0u);
        EXPECT_EQ(figures->misses, c.kept ? 1u : 2u);
        EXPECT_EQ(figures->entries, c.kept ? 1u : 0u);
        EXPECT_EQ(handed.size(), 1u) << "a hit went to the observer instead of the caller";
    }
}

TEST(CachePolicy, WithoutACacheEveryRequestReachesTheTranslatorAndNoFiguresAreTold)
{
    Config config = test_config();
    CachePolicy policy(config);
    FakeTranslator translator;
    CallObserver observer;
    observer.done = [](CallResult) {};
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(
            std::holds_alternative<std::shared_ptr<CallHandle>>(policy.translate(ask("x"), observer, translator)));
        CallResult r;
        r.text = "y";
        translator.observers.back().done(r);
    }
    EXPECT_EQ(translator.asked.size(), 2u);
    EXPECT_FALSE(policy.figures());
}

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

class CachedGateway : public ::testing::Test
{
protected:
    FakeUpstream libre;
    FakeClock clock;
    Config config()
    {
        Config c = test_config();
        c.translators = {"libretranslate"};
        c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url();
        c.cache_ttl = 100s;
        c.clock = clock.fn();
        return c;
    }
};

json translate(RunningGateway &gw, const std::string &content, const std::string &target = "en")
{
    const auto r = gw.post_json("/gcloud/translate", {{"content", content}, {"target", target}});
    return r ? reply_json(r) : json{{"code", -1}};
}

TEST_F(CachedGateway, TheSameRequestIsAnsweredWithoutTheBackEnd)
{
    RunningGateway gw(config());
    libre.respond({200, json{{"translatedText", "R&D <ok>"}}.dump()});
    const json first = translate(gw, "研发");
    EXPECT_EQ(first["msg"]["translatedText"], "R&amp;D <ok>");
    EXPECT_EQ(translate(gw, "研发"), first) << "escaped once, as the first time";
    EXPECT_EQ(libre.count(), 1u);
    ASSERT_TRUE(gw.wait_for_log_count("POST /gcloud/translate 200", 2));
    EXPECT_NE(gw.log_lines().back().find("upstream=-"), std::string::npos) << gw.log_lines().back();

    translate(gw, "研发", "zh-cn");
    translate(gw, "研发 ");
    EXPECT_EQ(libre.count(), 3u) << "another target or other content is another request";

    clock.ms->store(100000); // the TTL
    translate(gw, "研发");
    EXPECT_EQ(libre.count(), 4u);
}

TEST_F(CachedGateway, FailuresImprovementsAndAZeroSizeAreNeverKept)
{
    {
        RunningGateway gw(config());
        libre.script({{500, R"({"error":"boom"})"}, {200, json{{"translatedText", "ok"}}.dump()}});
        EXPECT_EQ(translate(gw, "x")["code"], 502);
        EXPECT_EQ(translate(gw, "x")["code"], 200);
        EXPECT_EQ(libre.count(), 2u);
    }
    {
        FakeUpstream llm;
        llm.respond({200, chat_reply("better")});
        Config c = config();
        c.llm_url = llm.url("/v1");
        c.llm_model = "m";
        RunningGateway gw(c);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(reply_json(gw.post_json("/gcloud/gpt", {{"question", "q"}}))["msg"], "better");
        EXPECT_EQ(llm.count(), 2u);
    }
    {
        Config c = config();
        c.cache_bytes = 0;
        RunningGateway gw(c);
        libre.respond({200, json{{"translatedText", "ok"}}.dump()});
        const size_t before = libre.count();
        translate(gw, "y");
        translate(gw, "y");
        EXPECT_EQ(libre.count() - before, 2u);
    }
}

class SharedCache : public ::testing::Test
{
protected:
    FakeUpstream llm;
    Config config(const RedisServer &redis) { return shared_store_config(llm.url("/v1"), redis); }
};

TEST_F(SharedCache, ASecondInstanceAnswersATextTheFirstTranslated)
{
    llm.respond({200, chat_reply("你好")});
    RedisServer redis;
    RunningGateway a(config(redis)), b(config(redis));
    ASSERT_TRUE(wait_store_state(a, "ok"));
    ASSERT_TRUE(wait_store_state(b, "ok"));
    EXPECT_EQ(healthz_store(a), (json{{"name", "redis"}, {"state", "ok"}}));

    const json ask{{"content", "hello"}, {"target", "zh-cn"}};
    auto r = a.post_json("/gcloud/translate", ask);
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r), (json{{"code", 200}, {"msg", {{"translatedText", "你好"}}}}));
    const std::string key = wait_key(redis, "ondrel:cache:*");
    ASSERT_EQ(key.size(), std::string("ondrel:cache:").size() + 64) << key;
    EXPECT_EQ(key.find("hello"), std::string::npos);
    EXPECT_EQ(redis.command({"GET", key}), "你好");
    const long ttl = std::stol(redis.command({"TTL", key}).value_or("-2"));
    EXPECT_GT(ttl, 590);
    EXPECT_LE(ttl, 600);

    r = b.post_json("/gcloud/translate", ask);
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r), (json{{"code", 200}, {"msg", {{"translatedText", "你好"}}}}));
    EXPECT_EQ(llm.count(), 1u);
    ASSERT_TRUE(b.wait_for_log("engine=cache"));

    // The target is part of the key: the other direction is a new translation.
    r = b.post_json("/gcloud/translate", {{"content", "hello"}, {"target", "en"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(llm.count(), 2u);
}

TEST_F(SharedCache, AnotherModelsAnswerIsNeverServed)
{
    // Two gateways on one Redis with different models, as after a model change:
    // the whole text's key holds the model, as the pieces' keys do.
    llm.respond({200, chat_reply("你好")});
    RedisServer redis;
    Config other = config(redis);
    other.llm_model = "m2";
    RunningGateway a(config(redis)), b(other), c(config(redis));
    for (RunningGateway *gw : {&a, &b, &c})
        ASSERT_TRUE(wait_store_state(*gw, "ok"));
    const json ask{{"content", "hello"}, {"target", "zh-cn"}};
    ASSERT_EQ(reply_json(a.post_json("/gcloud/translate", ask))["code"], 200);
    wait_key(redis, "ondrel:cache:*");
    EXPECT_EQ(llm.count(), 1u);
    ASSERT_EQ(reply_json(b.post_json("/gcloud/translate", ask))["code"], 200);
    EXPECT_EQ(llm.count(), 2u) << "m2 was served m's answer";
    EXPECT_EQ(llm.last().json_body()["model"], "m2");
    // The same model still shares the answer.
    ASSERT_EQ(reply_json(c.post_json("/gcloud/translate", ask))["code"], 200);
    EXPECT_EQ(llm.count(), 2u);
}

TEST_F(SharedCache, ASilentRedisIsAMissAfterTheBoundAndTheBackendAnswers)
{
    llm.respond({200, chat_reply("答")});
    RedisServer redis;
    Config c = config(redis);
    c.timing.shared_lookup = std::chrono::milliseconds(30);
    RunningGateway gw(c);
    ASSERT_TRUE(wait_store_state(gw, "ok"));
    redis.pause(); // connected, but never answers
    const auto r = gw.post_json("/gcloud/translate", {{"content", "q"}, {"target", "zh-cn"}});
    redis.resume();
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r), (json{{"code", 200}, {"msg", {{"translatedText", "答"}}}}));
    EXPECT_EQ(llm.count(), 1u);
    ASSERT_TRUE(gw.wait_for_log("POST /gcloud/translate"));
    EXPECT_EQ(gw.log_text().find("engine=cache"), std::string::npos);
}

TEST_F(SharedCache, AnAppLeavingDuringALookupCostsNoBackendCall)
{
    llm.respond({200, chat_reply("答")});
    RedisServer redis;
    Config c = config(redis);
    c.timing.shared_lookup = std::chrono::milliseconds(60000); // the lookup outlasts the app's patience
    RunningGateway gw(c);
    ASSERT_TRUE(wait_store_state(gw, "ok"));
    redis.pause();
    {
        httplib::Client impatient("127.0.0.1", gw.port());
        impatient.set_read_timeout(0, 200000);
        EXPECT_FALSE(impatient.Post("/gcloud/translate", R"({"content":"q","target":"en"})", "application/json"));
    }
    ASSERT_TRUE(gw.wait_for_log("client left"));
    redis.resume(); // its late answer finds the request over
    EXPECT_EQ(gw.post_json("/gcloud/translate", {{"content", "other"}, {"target", "en"}})->status, 200);
    EXPECT_EQ(llm.count(), 1u);
}

} // namespace
} // namespace ondrel::gw::test
