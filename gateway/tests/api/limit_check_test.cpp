// Each user's limits on requests: a 429 saying which limit and when it
// frees, nothing counted that was refused, GET /usage telling each caller
// their own counts; and the counts shared in Redis by every instance, each
// counting on its own while Redis is down or silent.

#include "api/client_keys.h"
#include "support/fake_upstream.h"
#include "support/redis_server.h"
#include "support/shared_store.h"
#include "support/users.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

TEST_F(Users, OverALimitIs429SayingWhichAndWhenWithoutABackendCall)
{
    llm.respond({200, chat_reply("译文")});
    Config c = config();
    c.user_rpm = 2;
    c.user_daily_chars = 12;
    RunningGateway gw(c);
    auto post = [&gw](const std::string &token, const std::string &text) {
        return gw.post_json("/gcloud/translate", {{"content", text}, {"target", "en"}}, bearer(token));
    };

    // Characters are code points: 你好 counts 2.
    ASSERT_EQ(post("abc", "你好world")->status, 200); // 7
    ASSERT_EQ(post("abc", "12345")->status, 200);     // 12: at the limit, still in
    auto r = post("abc", "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(
        reply_json(r),
        (json{{"code", 429}, {"msg", "limit of 2 requests per minute reached for user alice; it frees in 40 s"}}));
    EXPECT_EQ(r->get_header_value("Retry-After"), "40");
    EXPECT_EQ(reply_json(r)["msg"].get<std::string>().find("abc"), std::string::npos);

    clock.advance(40s); // 00:01:00, a new minute
    r = post("abc", "x");
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(reply_json(r)["msg"],
              "limit of 12 characters per day reached for user alice (12 used, this text has "
              "1); it frees at 00:00 UTC, in 23 h 59 min");
    EXPECT_EQ(r->get_header_value("Retry-After"), "86340");
    // The shared token is a user of its own, with its own counts.
    EXPECT_EQ(post("tok-shared-secret", "12345678")->status, 200);
    r = post("tok-shared-secret", "12345");
    EXPECT_EQ(
        reply_json(r)["msg"],
        "limit of 12 characters per day reached (8 used, this text has 5); it frees at 00:00 UTC, in 23 h 59 min");
    EXPECT_EQ(llm.count(), 3u); // no call for anything refused

    // Refused requests were not counted: the next day alice has her full quota.
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(post("abc", "123456789012")->status, 200);
    EXPECT_EQ(gw.post_json("/gcloud/translate", {{"content", "x"}}, bearer("abc"))->status, 400);
    // Bad input is refused before it counts: the minute still has room for one.
    EXPECT_EQ(post("abc", "")->status, 200);
    r = post("abc", "");
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(reply_json(r)["msg"], "limit of 2 requests per minute reached for user alice; it frees in 1 min");
}

TEST_F(Users, UsageTellsEachCallerTheirOwnCountsLimitsAndWhenTheyFree)
{
    llm.respond({200, chat_reply("译文")});
    std::string why;
    const auto bob = add_client_key(keys.path(), "bob", &why, 20600);
    ASSERT_TRUE(bob) << why;
    Config c = config();
    c.user_rpm = 2;
    c.user_daily_chars = 12;
    RunningGateway gw(c);
    auto translate = [&gw](const std::string &token, const std::string &text) {
        const auto r = gw.post_json("/gcloud/translate", {{"content", text}, {"target", "en"}}, bearer(token));
        return r ? r->status : -1;
    };
    auto usage = [&gw](const std::string &token) {
        const auto r = gw.get("/usage", bearer(token));
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
        return r ? reply_json(r) : json();
    };
    // counts: requests this minute, characters today, and the seconds until each frees.
    auto figures = [](long requests, long chars, long minute_frees, long day_frees) {
        return json{{"requests_this_minute", {{"used", requests}, {"limit", 2}, {"frees_in_seconds", minute_frees}}},
                    {"characters_today", {{"used", chars}, {"limit", 12}, {"frees_in_seconds", day_frees}}}};
    };
    auto with = [](json base, json more) {
        base.update(more);
        return base;
    };

    ASSERT_EQ(translate("abc", "你好world"), 200); // 7 characters, at 00:00:20
    EXPECT_EQ(usage("abc"),
              (json{{"code", 200},
                    {"msg",
                     with(figures(1, 7, 40, 86380),
                          {{"user", "alice"}, {"key", {{"id", "ba7816bf"}, {"expires", nullptr}}}})}}));
    // Nobody sees another's counts: bob, and the shared token's user, start at nothing.
    EXPECT_EQ(usage(bob->token)["msg"],
              with(figures(0, 0, 40, 86380), {{"user", "bob"}, {"key", {{"id", bob->id}, {"expires", "2026-05-27"}}}}));
    ASSERT_EQ(translate("tok-shared-secret", "abc"), 200);
    EXPECT_EQ(usage("tok-shared-secret")["msg"], with(figures(1, 3, 40, 86380), {{"user", "-"}, {"key", nullptr}}));
    EXPECT_EQ(usage("abc")["msg"]["requests_this_minute"]["used"], 1); // asking is not counted

    // What a limit refused is not counted either.
    ASSERT_EQ(translate("abc", "12345"), 200);
    ASSERT_EQ(translate("abc", "x"), 429);
    EXPECT_EQ(
        usage("abc")["msg"],
        with(figures(2, 12, 40, 86380), {{"user", "alice"}, {"key", {{"id", "ba7816bf"}, {"expires", nullptr}}}}));
    clock.advance(40s); // a new minute, the same day
    EXPECT_EQ(
        usage("abc")["msg"],
        with(figures(0, 12, 60, 86340), {{"user", "alice"}, {"key", {{"id", "ba7816bf"}, {"expires", nullptr}}}}));

    const struct
    {
        const char *name;
        httplib::Headers headers;
    } refused[] = {
        {"no token", {}},
        {"a wrong token", bearer("abd")},
        {"a key's hash", bearer(kAbcHash)},
        {"a key id", bearer("ba7816bf")},
        {"another scheme", {{"Authorization", "Basic YWxpY2U6YWJj"}}},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        const auto reply = gw.get("/usage", r.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply_json(reply), (json{{"code", 401}, {"msg", "missing or wrong service token"}}));
        EXPECT_EQ(reply->body.find("alice"), std::string::npos);
    }
    EXPECT_EQ(gw.post_json("/usage", json::object(), bearer("abc"))->status, 404);
}

TEST_F(Users, WithoutAKeysFileUsageIsTheSharedTokensUserAndCountsWithoutLimitsToo)
{
    llm.respond({200, chat_reply("译文")});
    const struct
    {
        const char *name;
        std::string token;                             // the gateway's; empty: none required
        std::vector<std::pair<std::string, int>> asks; // token sent, status
    } cases[] = {
        {"a shared token", "tok-shared-secret", {{"tok-shared-secret", 200}, {"", 401}, {"abc", 401}}},
        {"no token at all", "", {{"", 200}, {"anything", 200}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Config config = chat_test_config(llm.url("/v1"));
        config.service_token = c.token;
        config.wall_clock = clock.fn();
        RunningGateway gw(config);
        ASSERT_EQ(gw.post_json("/gcloud/translate", {{"content", "你好"}, {"target", "en"}}, bearer(c.token))->status,
                  200);
        for (const auto &[token, status] : c.asks) {
            const auto r = gw.get("/usage", token.empty() ? httplib::Headers{} : bearer(token));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, status) << token;
            if (status != 200)
                continue;
            EXPECT_EQ(reply_json(r)["msg"],
                      (json{{"user", "-"},
                            {"key", nullptr},
                            {"requests_this_minute", {{"used", 1}, {"limit", nullptr}, {"frees_in_seconds", 40}}},
                            {"characters_today", {{"used", 2}, {"limit", nullptr}, {"frees_in_seconds", 86380}}}}));
        }
    }
}

class SharedLimits : public ::testing::Test
{
protected:
    FakeUpstream llm;
    TestClock clock;
    Config limited(const RedisServer &redis)
    {
        Config c = shared_store_config(llm.url("/v1"), redis);
        c.service_token = "tok-shared-secret";
        c.user_rpm = 2;
        c.user_daily_chars = 12;
        c.wall_clock = clock.fn();
        return c;
    }
    static httplib::Result post(RunningGateway &gw, const std::string &text)
    {
        return gw.post_json("/gcloud/translate", {{"content", text}, {"target", "en"}},
                            {{"Authorization", "Bearer tok-shared-secret"}});
    }
};

TEST_F(SharedLimits, AUsersLimitsHoldAcrossInstances)
{
    llm.respond({200, chat_reply("done")});
    RedisServer redis;
    RunningGateway a(limited(redis)), b(limited(redis));
    ASSERT_TRUE(wait_store_state(a, "ok"));
    ASSERT_TRUE(wait_store_state(b, "ok"));

    ASSERT_EQ(post(a, "你好world")->status, 200); // 7 characters
    // An improvement counts with translations: 12, at the limit, still in.
    const auto improved = b.post_json("/gcloud/gpt", {{"question", "12345"}},
                                      {{"Authorization", "Bearer tok-shared-secret"}});
    ASSERT_TRUE(improved);
    EXPECT_EQ(reply_json(improved), (json{{"code", 200}, {"msg", "done"}}));
    auto r = post(a, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r),
              (json{{"code", 429}, {"msg", "limit of 2 requests per minute reached; it frees in 40 s"}}));
    EXPECT_EQ(r->get_header_value("Retry-After"), "40");

    // The 29538720th minute and the 20513th day since 1970.
    EXPECT_EQ(redis.command({"GET", "ondrel:rpm:-:29538720"}), "2");
    EXPECT_EQ(redis.command({"GET", "ondrel:chars:-:20513"}), "12");
    const long rpm_ttl = std::stol(redis.command({"PTTL", "ondrel:rpm:-:29538720"}).value_or("-2"));
    EXPECT_GT(rpm_ttl, 0);
    EXPECT_LE(rpm_ttl, 100000); // 40 s left in the window, and a minute of slack

    clock.advance(40s); // a new minute
    r = post(b, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r)["msg"],
              "limit of 12 characters per day reached (12 used, this text has 1); it frees at "
              "00:00 UTC, in 23 h 59 min");
    EXPECT_EQ(r->get_header_value("Retry-After"), "86340");
    EXPECT_EQ(llm.count(), 2u); // no call for anything refused
}

TEST_F(SharedLimits, WithRedisDownOrSilentEachInstanceCountsOnItsOwn)
{
    const struct
    {
        const char *how;
        void (*away)(RedisServer &);
        // A Redis that answers nothing is found out by a command waiting on it.
        bool found_by_a_request;
    } cases[] = {
        {"killed", [](RedisServer &r) { r.kill(); }, false},
        {"paused", [](RedisServer &r) { r.pause(); }, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.how);
        llm.respond({200, chat_reply("done")});
        RedisServer redis;
        Config c = limited(redis);
        c.user_daily_chars = 0;
        c.timing.shared_command_timeout = std::chrono::seconds(1);
        RunningGateway a(c), b(c);
        ASSERT_TRUE(wait_store_state(a, "ok"));
        ASSERT_TRUE(wait_store_state(b, "ok"));
        k.away(redis);
        std::vector<int> statuses[2];
        if (k.found_by_a_request)
            for (int i : {0, 1})
                statuses[i].push_back(post(i ? b : a, "q")->status);
        ASSERT_TRUE(wait_store_state(a, "failing"));
        ASSERT_TRUE(wait_store_state(b, "failing"));
        for (int i : {0, 1}) {
            while (statuses[i].size() < 3)
                statuses[i].push_back(post(i ? b : a, "q")->status);
            EXPECT_EQ(statuses[i], (std::vector<int>{200, 200, 429})) << "instance " << i;
        }
    }
}

TEST_F(SharedLimits, UsageReadsTheCountsEveryInstanceSharesAndWithoutRedisItsOwn)
{
    llm.respond({200, chat_reply("done")});
    RedisServer redis;
    Config c = limited(redis);
    c.timing.shared_command_timeout = std::chrono::seconds(1);
    RunningGateway a(c), b(c);
    ASSERT_TRUE(wait_store_state(a, "ok"));
    ASSERT_TRUE(wait_store_state(b, "ok"));
    auto usage = [](RunningGateway &gw) {
        const auto r = gw.get("/usage", {{"Authorization", "Bearer tok-shared-secret"}});
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
        return r ? reply_json(r)["msg"] : json();
    };
    auto figures = [](long requests, long chars) {
        return json{{"user", "-"},
                    {"key", nullptr},
                    {"requests_this_minute", {{"used", requests}, {"limit", 2}, {"frees_in_seconds", 40}}},
                    {"characters_today", {{"used", chars}, {"limit", 12}, {"frees_in_seconds", 86380}}}};
    };

    ASSERT_EQ(post(a, "你好world")->status, 200);                    // counted in Redis
    EXPECT_EQ(usage(b), figures(1, 7));                              // and read there by the other instance
    EXPECT_EQ(redis.command({"GET", "ondrel:rpm:-:29538720"}), "1"); // reading counted nothing

    // Redis gone: each instance tells what it counted on its own meanwhile.
    redis.kill();
    ASSERT_TRUE(wait_store_state(b, "failing"));
    ASSERT_EQ(post(b, "xyz")->status, 200);
    EXPECT_EQ(usage(b), figures(1, 3));
    EXPECT_EQ(usage(a), figures(0, 0));
}

} // namespace
} // namespace ondrel::gw::test
