// The store shared in Redis: its URL, commands bounded in number and in
// time, and Redis failing, falling silent and coming back under load, each
// change logged once and no request lost to it. What the cache and the
// users' limits keep there is tested with them (api/).

#include "store/redis_store.h"
#include "support/fake_upstream.h"
#include "support/redis_server.h"
#include "support/shared_store.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

// Two tables drive the parser: URLs it must take apart and URLs it must refuse with a reason. The
// passwords in both end in "s3cret" where a leak matters, so one search of the reason finds a
// quoted password.
TEST(RedisUrl, FormsAndRefusalsNeverQuoteThePassword)
{
    // A missing port reads as 6379 and a missing or empty database as 0. In the last row the
    // password ends at the last @, so it may itself hold @, : and /: "p@ss:w/rd" is the password
    // and "h" the host.
    const struct
    {
        const char *text;
        const char *host;
        int port, db;
        const char *password;
    } good[] = {
        {"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, 0, ""},
        {"redis://cache.internal", "cache.internal", 6379, 0, ""},
        {"redis://:pw-s3cret@10.0.0.5:7000/3", "10.0.0.5", 7000, 3, "pw-s3cret"},
        {"redis://:p@ss:w/rd@h:1/", "h", 1, 0, "p@ss:w/rd"},
    };
    for (const auto &c : good) {
        std::string why;
        const auto url = parse_redis_url(c.text, &why);
        ASSERT_TRUE(url) << c.text << ": " << why;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->db, c.db) << c.text;
        EXPECT_EQ(url->password, c.password) << c.text;
        EXPECT_EQ(url->shown(),
                  "redis://" + std::string(c.host) + ":" + std::to_string(c.port) + "/" + std::to_string(c.db));
    }
    // `says` is a part of the reason, not all of it. Ports 0 and 65536 lie just outside the range
    // at either end, and 63x9 must be refused whole rather than read as 63.
    const struct
    {
        const char *text;
        const char *says;
    } bad[] = {
        {"http://h:6379/0", "must look like redis://[:PASSWORD@]HOST:PORT/DB"},
        {"rediss://:pw-s3cret@h:6380/0", "rediss:// (TLS) is not supported"},
        {"redis://user:pw-s3cret@h:6379/0", "only a password may come before @"},
        {"redis://pw-s3cret@h:6379/0", "only a password may come before @"},
        {"redis://:pw-s3cret@h:0/0", "port must be a number from 1 to 65535"},
        {"redis://:pw-s3cret@h:65536/0", "port must be a number"},
        {"redis://:pw-s3cret@h:63x9/0", "port must be a number"},
        {"redis://:pw-s3cret@h:6379/db1", "database after / must be a number"},
        {"redis://:pw-s3cret@:6379/0", "names no host"},
        {"redis://", "names no host"},
    };
    for (const auto &c : bad) {
        std::string why;
        EXPECT_FALSE(parse_redis_url(c.text, &why)) << c.text;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.text << ": " << why;
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    }
}

// Waits (bounded) until `ready` holds.
template <typename Pred>
bool eventually(Pred ready, std::chrono::milliseconds timeout = 30s)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the clock, so one that already holds succeeds whatever the
    // timeout. It runs many times and without any lock held here: it must do its own locking, and
    // whatever it does besides testing is repeated on each poll.
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(5ms); // polling a condition
    }
    return true;
}

// A RedisStore on its own: its log lines, its state changes and the answers
// its callers got.
class LoneStore
{
public:
    LoneStore(const RedisServer &redis, std::chrono::milliseconds command_timeout, size_t max_in_flight = 1000)
    {
        std::string why;
        RedisStoreSettings settings{*parse_redis_url(redis.url(), &why), 1000ms, 50ms, command_timeout, max_in_flight};
        // Both callbacks write under mutex_, the same lock the getters below take, so a test can
        // read lines and states while the store is still reporting.
        store_ = std::make_unique<RedisStore>(std::move(settings), Log([this](const std::string &line) {
                                                  std::lock_guard<std::mutex> lock(mutex_);
                                                  lines_.push_back(line);
                                              }),
                                              [this](bool ok) {
                                                  std::lock_guard<std::mutex> lock(mutex_);
                                                  states_.push_back(ok);
                                              });
    }
    // Stopping comes first because the callbacks use this object's mutex and vectors, which must
    // still exist when the store gives its last answers.
    ~LoneStore() { store_->stop(); }

    RedisStore &store() { return *store_; }
    // Whether the last change reported was to `ok`.
    bool wait_state(bool ok)
    {
        // Only the latest state counts here, so a change that was undone between two polls goes
        // unseen. Tests that care about every change compare states() or the log lines instead.
        return eventually([&] {
            // Taken anew for each poll and released before the sleep; held throughout, it would
            // keep the state callback from ever recording the awaited change.
            std::lock_guard<std::mutex> lock(mutex_);
            return !states_.empty() && states_.back() == ok;
        });
    }
    std::vector<bool> states()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    std::vector<std::string> store_lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto &line : lines_)
            if (line.find("shared store") != std::string::npos)
                out.push_back(line);
        return out;
    }

    // Answers to the gets issued through get(): each must come exactly once.
    struct Answers
    {
        // Entry i of `times` and of `values` belongs to the i-th get. `times` is a count rather
        // than a flag so that a callback run twice shows up.
        std::mutex mutex;
        std::vector<int> times;
        std::vector<std::optional<std::string>> values;
        size_t total()
        {
            std::lock_guard<std::mutex> lock(mutex);
            size_t n = 0;
            // Counts gets answered at least once; a second answer to the same get does not raise
            // the total, which is why tests check all_once() as well.
            for (int t : times)
                n += t > 0;
            return n;
        }
        bool all_once()
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A get still waiting has 0 and fails this too, so the function can be polled until
            // the last answer is in. With no gets issued it is true.
            for (int t : times)
                if (t != 1)
                    return false;
            return true;
        }
        size_t hits(const std::string &value)
        {
            std::lock_guard<std::mutex> lock(mutex);
            size_t n = 0;
            // A miss is an empty optional, which never equals a string, so misses are left out
            // whatever value is asked for.
            for (const auto &v : values)
                n += v == value;
            return n;
        }
    };
    void get(Answers &answers, const std::string &key)
    {
        size_t i = 0;
        {
            // The slot is reserved before the command goes out, and the lock is released before
            // store_->get(). A miss can be answered from inside that call, and the callback takes
            // this same non-recursive mutex: holding it would deadlock.
            std::lock_guard<std::mutex> lock(answers.mutex);
            i = answers.times.size();
            answers.times.push_back(0);
            answers.values.emplace_back();
        }
        // The callback keeps the index, not a reference to the entry, because later gets grow the
        // vectors and may move their elements. `answers` itself is held by reference and must
        // outlive the store.
        store_->get(key, [&answers, i](std::optional<std::string> v) {
            std::lock_guard<std::mutex> lock(answers.mutex);
            ++answers.times[i];
            answers.values[i] = std::move(v);
        });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<bool> states_;
    // Declared last so that it is destroyed first, while the mutex and vectors its callbacks use
    // are still there.
    std::unique_ptr<RedisStore> store_;
};

TEST(RedisStore, APausedRedisFailsTheStoreWithinTheCommandBoundAndNothingQueuesUntilItAnswers)
{
    RedisServer redis;
    ASSERT_EQ(redis.command({"SET", "k", "v"}), "OK");
    // Outlive the store: it answers what is left as it stops.
    LoneStore::Answers waiting, meanwhile, after;
    // `scripts` counts callbacks run and `script_answers` those that brought a value, so a script
    // answered with a miss gives 1 and 0.
    std::atomic<int> scripts{0}, script_answers{0};
    // The 500 ms command bound returns in the log line checked at the end; the two must change
    // together.
    LoneStore s(redis, 500ms);
    ASSERT_TRUE(s.wait_state(true));

    redis.pause(); // alive, its socket open, answering nothing
    s.get(waiting, "k");
    s.store().eval("return {1}", {}, {}, [&](std::optional<std::vector<long long>> r) {
        ++scripts;
        script_answers += r.has_value();
    });
    s.store().set("early", "x", 60s);
    ASSERT_TRUE(s.wait_state(false)) << "a silent Redis is still reported reachable";
    // The dropped connection answered what waited on it, once each, as misses.
    EXPECT_TRUE(eventually([&] { return waiting.all_once() && scripts == 1; }));
    EXPECT_EQ(waiting.hits("v"), 0u);
    EXPECT_EQ(script_answers, 0);
    // The set above has no callback to observe, so the pending count is what shows that it was let
    // go too.
    EXPECT_EQ(s.store().pending(), 0u);

    // Meanwhile every command is a miss at once: nothing waits on Redis.
    for (int i = 0; i < 300; ++i) {
        // The totals after this loop are read without waiting, so a get that was queued, even
        // briefly, would leave fewer than 300 answers.
        s.get(meanwhile, "k");
        s.store().set("k" + std::to_string(i), "x", 60s);
    }
    EXPECT_EQ(meanwhile.total(), 300u);
    EXPECT_TRUE(meanwhile.all_once());
    EXPECT_EQ(s.store().pending(), 0u);

    redis.resume();
    ASSERT_TRUE(s.wait_state(true));
    EXPECT_TRUE(eventually([&] {
        // Each poll issues a fresh get, since a single early one may still miss. Earlier answers
        // stay in `after`, and one hit among them is enough.
        s.get(after, "k");
        return after.hits("v") > 0;
    })) << "Redis is back but the store never reads it";
    // Nothing sent while failing was kept to reach Redis later.
    EXPECT_EQ(redis.command({"EXISTS", "k0"}), "0");

    const auto lines = s.store_lines();
    // Three changes, three lines: the first connection, the failure and the return. The 600
    // commands turned away in between must add none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(": reachable"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(": failing (no answer within 500 ms)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(": reachable"), std::string::npos) << lines[2];
}

TEST(RedisStore, BeyondTheInFlightBoundACommandIsAMissAtOnce)
{
    RedisServer redis;
    ASSERT_EQ(redis.command({"SET", "k", "v"}), "OK");
    LoneStore::Answers answers; // outlives the store, which answers it as it stops
    // Slow rather than gone: never given up on here.
    LoneStore s(redis, 60s, 50);
    ASSERT_TRUE(s.wait_state(true));

    redis.pause();
    // The first 50 gets fill the bound and stay unanswered; the other 450 are misses at once,
    // which is the total expected below before Redis resumes.
    for (int i = 0; i < 500; ++i)
        s.get(answers, "k");
    for (int i = 0; i < 100; ++i)
        s.store().set("k", "other", 60s); // over the bound too: dropped
    EXPECT_EQ(answers.total(), 450u) << "commands queue behind an unanswering Redis";
    EXPECT_EQ(s.store().pending(), 50u);

    redis.resume();
    EXPECT_TRUE(eventually([&] { return answers.all_once(); }));
    EXPECT_EQ(answers.hits("v"), 50u);
    EXPECT_EQ(s.store().pending(), 0u);
    // Reaching the bound is not a failure: the store reported itself reachable once and nothing
    // after that.
    EXPECT_EQ(s.states(), std::vector<bool>{true});
    // Had any of the 100 sets been kept and sent later, the key would now hold "other".
    EXPECT_EQ(redis.command({"GET", "k"}), "v");
}

size_t count_lines(RunningGateway &gw, const std::string &needle)
{
    size_t n = 0;
    for (const auto &line : gw.log_lines())
        n += line.find(needle) != std::string::npos;
    return n;
}

class SharedStore : public ::testing::Test
{
protected:
    FakeUpstream llm;
    Config config(const RedisServer &redis) { return shared_store_config(llm.url("/v1"), redis); }
};

TEST_F(SharedStore, RedisDownAndBackUnderLoadCostsNoRequestAndLogsEachChangeOnce)
{
    llm.respond({200, chat_reply("ok")});
    const std::string password = "pw-redis-s3cret";
    RedisServer redis(password);
    RunningGateway gw(config(redis));
    ASSERT_TRUE(wait_store_state(gw, "ok"));

    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, failed{0};
    std::thread load([&] {
        // One request at a time over seven texts, "text 0" to "text 6", so the load repeats itself
        // and can meet cached answers as well as new work.
        for (int i = 0; !stop; ++i) {
            const auto r = gw.post_json("/gcloud/translate",
                                        {{"content", "text " + std::to_string(i % 7)}, {"target", "zh-cn"}});
            // The conditional picks which counter to raise. A call that got no response at all
            // counts as failed, like any status other than 200.
            ++(r && r->status == 200 ? served : failed);
        }
    });
    auto wait_served = [&served](int more) {
        // Counts from the moment of the call. The load has at most one request under way then, so
        // 20 more means that at least 19 began after the state change just awaited.
        const int until_count = served + more;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (served < until_count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms); // polling a condition
        return served >= until_count;
    };
    // Checks between the thread's start and its join are EXPECT, not ASSERT: an ASSERT would leave
    // the test at once, and destroying a std::thread that is still joinable terminates the whole
    // program.
    EXPECT_TRUE(wait_served(20));

    redis.kill();
    EXPECT_TRUE(wait_store_state(gw, "failing"));
    EXPECT_TRUE(wait_served(20));
    redis.start();
    EXPECT_TRUE(wait_store_state(gw, "ok"));
    EXPECT_TRUE(wait_served(20));
    stop = true;
    load.join();
    EXPECT_EQ(failed, 0);

    const auto lines = [&gw] {
        std::vector<std::string> out;
        for (const auto &line : gw.log_lines())
            if (line.find("shared store") != std::string::npos)
                out.push_back(line);
        return out;
    }();
    ASSERT_EQ(lines.size(), 3u) << gw.log_text();
    // The store was given a password, yet the URL expected in its log line has none.
    EXPECT_NE(lines[0].find("shared store redis://127.0.0.1:" + std::to_string(redis.port()) + "/0: reachable"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(": failing ("), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("cache lookups miss and limits count per instance"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(": reachable"), std::string::npos) << lines[2];

    const auto metrics = gw.get("/metrics");
    ASSERT_TRUE(metrics);
    for (const std::string &text : {gw.log_text(), gw.get("/healthz")->body, metrics->body})
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

// GET commands Redis has run, from its own statistics.
long gets_run(const RedisServer &redis)
{
    const std::string stats = redis.command({"INFO", "commandstats"}).value_or("");
    const std::string field = "cmdstat_get:calls=";
    // Redis lists a command only once it has run, so a missing field means 0. In
    // "cmdstat_get:calls=12,usec=..." the number starts right after the "=", and stol stops at the
    // comma, giving 12.
    const size_t at = stats.find(field);
    return at == std::string::npos ? 0 : std::stol(stats.substr(at + field.size()));
}

TEST_F(SharedStore, APausedRedisIsFailingWithinTheCommandBoundAndCostsRequestsNothingUntilItAnswers)
{
    llm.respond({200, chat_reply("答")});
    RedisServer redis;
    Config c = config(redis);
    c.timing.shared_lookup = std::chrono::milliseconds(200);
    // This bound is the "1000 ms" expected in the failing line at the end.
    c.timing.shared_command_timeout = std::chrono::seconds(1);
    RunningGateway gw(c);
    ASSERT_TRUE(wait_store_state(gw, "ok"));
    const auto translate = [&gw](const std::string &text) {
        return reply_json(gw.post_json("/gcloud/translate", {{"content", text}, {"target", "zh-cn"}}));
    };
    const json answer{{"code", 200}, {"msg", {{"translatedText", "答"}}}};
    ASSERT_EQ(translate("kept"), answer);
    // The answer to "kept" must have reached Redis before the pause, or the last check would have
    // nothing to find there.
    ASSERT_FALSE(wait_key(redis, "ondrel:cache:*").empty());
    // Taken after the lookup for "kept", so that one is already part of the baseline.
    const long gets_before = gets_run(redis);

    redis.pause(); // alive, its socket open, answering nothing
    EXPECT_EQ(translate("first"), answer);
    ASSERT_TRUE(wait_store_state(gw, "failing")) << "a silent Redis is still reported ok";
    // Failing: each request goes straight to the back-end, sending nothing to
    // Redis that could pile up or hold it up.
    const int during = 30;
    for (int i = 0; i < during; ++i)
        EXPECT_EQ(translate("meanwhile " + std::to_string(i)), answer);
    // Every text is new, so none can come from a cache: "kept", "first" and the 30 here make 32
    // calls.
    EXPECT_EQ(llm.count(), 2u + during);

    redis.resume();
    ASSERT_TRUE(wait_store_state(gw, "ok"));
    // Only the lookup that found Redis silent ever reached it.
    EXPECT_LE(gets_run(redis), gets_before + 1) << "lookups were sent to a Redis known to be failing";
    // The cache is used again (a lookup may still miss on a loaded machine).
    EXPECT_TRUE(eventually([&] {
        // The count is taken anew on each poll. A miss calls the model and raises it, so only an
        // answer that came without the model ends the wait.
        const size_t calls = llm.count();
        return translate("kept") == answer && llm.count() == calls;
    })) << "Redis answers again but the cache is not used";

    const auto lines = [&gw] {
        std::vector<std::string> out;
        for (const auto &line : gw.log_lines())
            if (line.find("shared store") != std::string::npos)
                out.push_back(line);
        return out;
    }();
    ASSERT_EQ(lines.size(), 3u) << gw.log_text();
    EXPECT_NE(lines[0].find(": reachable"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(": failing (no answer within 1000 ms)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(": reachable"), std::string::npos) << lines[2];
}

TEST_F(SharedStore, AWrongPasswordIsAFailingStoreWhoseLogNeverHoldsThePassword)
{
    llm.respond({200, chat_reply("ok")});
    // The right and the wrong password share the ending "s3cret", so the one search at the end
    // covers both.
    RedisServer redis("pw-right-s3cret");
    Config c = config(redis);
    c.redis_url = "redis://:pw-wrong-s3cret@127.0.0.1:" + std::to_string(redis.port()) + "/0";
    RunningGateway gw(c);
    ASSERT_TRUE(wait_store_state(gw, "failing"));
    // A store that refuses the gateway from the start costs the request nothing: it is still
    // answered with 200.
    EXPECT_EQ(gw.post_json("/gcloud/translate", {{"content", "q"}, {"target", "en"}})->status, 200);
    ASSERT_TRUE(gw.wait_for_log("shared store"));
    EXPECT_EQ(count_lines(gw, "shared store"), 1u) << gw.log_text();
    // Redis did answer here, so the reason is a refusal and not the "no answer within" of a silent
    // server.
    EXPECT_NE(gw.log_text().find(": failing (refused: "), std::string::npos) << gw.log_text();
    EXPECT_EQ(gw.log_text().find("s3cret"), std::string::npos) << gw.log_text();
}

} // namespace
} // namespace ondrel::gw::test
