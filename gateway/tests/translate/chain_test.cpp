// Translator chains (ONDREL_TRANSLATOR=baidu,llm): when the next vendor is
// tried, which vendor the log names, and the circuit breaker that skips an
// vendor failing again and again.

#include "config/config.h"
#include "config/settings.h"
#include "support/fake_upstream.h"
#include "support/raw_socket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>

namespace ondrel::gw::test {
namespace {

// An environment with nothing set, so the parse depends on the arguments alone.
std::optional<std::string> no_env(const char *)
{
    return std::nullopt;
}

TEST(TranslatorChain, ParsedInOrderAndCheckedForMistakes)
{
    // Names are trimmed and lower-cased, and their order is kept. An empty item, an unknown name
    // or a repeated one refuses the whole value, and the message must contain the given fragment.
    const struct
    {
        std::string value;
        std::vector<std::string> chain; // empty: an error
        std::string error;
    } cases[] = {
        {"baidu", {"baidu"}, ""},
        {"baidu,llm", {"baidu", "llm"}, ""},
        {" Youdao , deepl,LLM ", {"youdao", "deepl", "llm"}, ""},
        {"baidu,,llm", {}, "comma-separated"},
        {"baidu,bing", {}, "not \"baidu,bing\""},
        {"llm,baidu,llm", {}, "llm appears twice"},
        {",", {}, "comma-separated"},
    };
    for (const auto &c : cases) {
        const CommandLine cl = parse_command_line({"ondrel-gateway", "--translator", c.value}, no_env);
        if (c.chain.empty()) {
            ASSERT_EQ(cl.action, CommandLine::Action::Error) << c.value;
            EXPECT_NE(cl.message.find(c.error), std::string::npos) << cl.message;
        } else {
            ASSERT_EQ(cl.action, CommandLine::Action::Run) << c.value << ": " << cl.message;
            EXPECT_EQ(cl.config.translators, c.chain) << c.value;
        }
    }
}

// The two bodies follow each vendor's own reply shape and carry different texts, so the translated
// text alone shows which vendor answered.
const std::string kLibreOk = json{{"translatedText", "from libre"}}.dump();
const std::string kDeeplOk = json{{"translations", {{{"text", "from deepl"}}}}}.dump();

// Two fake vendors behind one chain. Their request counts show who was called, and the movable
// clock lets a test pass a cool-down without sleeping.
class Chain : public ::testing::Test
{
protected:
    FakeUpstream libre, deepl;
    // Shared with the clock function in the config, so storing a value here moves the time of a
    // gateway that is already running. It is atomic because the gateway may read it from other
    // threads.
    std::shared_ptr<std::atomic<long>> skew_ms = std::make_shared<std::atomic<long>>(0);

    // LibreTranslate first, DeepL second.
    Config config()
    {
        Config c = test_config();
        c.translators = {"libretranslate", "deepl"};
        c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url();
        c.vendor_settings["ONDREL_DEEPL_API_KEY"] = "k:fx";
        c.vendor_settings["ONDREL_DEEPL_URL"] = deepl.url();
        c.cache_bytes = 0; // every request goes down the chain
        auto skew = skew_ms;
        // Real time plus the offset: the clock still runs by itself, and a stored skew makes it
        // jump ahead.
        c.clock = [skew] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(skew->load()); };
        return c;
    }
};

// No HTTP reply at all becomes code -1, so a check on the code fails with a readable value.
json translate(RunningGateway &gw)
{
    const auto r = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
    return r ? reply_json(r) : json{{"code", -1}};
}

TEST_F(Chain, NextVendorOnlyWhenTheOneBeforeGaveNoAnswer)
{
    // A 429, a 5xx or an unreadable 200 hands the text to the second vendor. A 400 or 403 counts
    // as an answer: the client gets 502 with that vendor's reason and the second is not called.
    // When both fail, the last one decides the reply, so DeepL's 456 reaches the client as 429.
    const struct
    {
        const char *name;
        Canned first, second;
        int code;
        std::string text_or_reason;
        const char *engine;
        size_t second_calls;
    } cases[] = {
        {"first answers", {200, kLibreOk}, {200, kDeeplOk}, 200, "from libre", "libretranslate", 0},
        {"rate limited", {429, R"({"error":"Slowdown"})"}, {200, kDeeplOk}, 200, "from deepl", "deepl", 1},
        {"server error", {500, R"({"error":"boom"})"}, {200, kDeeplOk}, 200, "from deepl", "deepl", 1},
        {"overloaded", {503, R"({"error":"busy"})"}, {200, kDeeplOk}, 200, "from deepl", "deepl", 1},
        {"bad key is an answer",
         {403, R"({"error":"Invalid API key"})"},
         {200, kDeeplOk},
         502,
         "Invalid API key",
         "libretranslate",
         0},
        {"bad request is an answer",
         {400, R"({"error":"Invalid request"})"},
         {200, kDeeplOk},
         502,
         "Invalid request",
         "libretranslate",
         0},
        {"a reply that is not the vendor's", {200, "{}"}, {200, kDeeplOk}, 200, "from deepl", "deepl", 1},
        {"both fail: the last one speaks",
         {500, R"({"error":"boom"})"},
         {456, R"({"message":"Quota Exceeded"})"},
         429,
         "Quota Exceeded",
         "deepl",
         1},
    };
    Config config_without_breaker = config();
    // All rows share one gateway, so failures add up from row to row; a low threshold would make
    // later rows skip the first vendor.
    config_without_breaker.timing.breaker_failures = 1000; // the breaker has its own test
    RunningGateway gw(config_without_breaker);
    size_t requests = 0;
    for (const auto &c : cases) {
        libre.respond(c.first);
        deepl.respond(c.second);
        // The fake's count runs on over all rows, so each row checks only the difference.
        const size_t before = deepl.count();
        const json reply = translate(gw);
        EXPECT_EQ(reply["code"], c.code) << c.name;
        const json &msg = reply["msg"];
        // On success msg is an object holding the translation; on failure it is the reason as a
        // plain string.
        const std::string text = c.code == 200 ? msg["translatedText"].get<std::string>() : msg.get<std::string>();
        EXPECT_NE(text.find(c.text_or_reason), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(deepl.count() - before, c.second_calls) << c.name;
        // Each row sends one request, so waiting for that many log lines ensures that the last
        // line belongs to this row before its engine is read.
        ASSERT_TRUE(gw.wait_for_log_count("POST /gcloud/translate", ++requests)) << c.name;
        const auto lines = gw.log_lines();
        EXPECT_NE(lines.back().find(std::string(" engine=") + c.engine), std::string::npos) << lines.back();
    }
}

TEST_F(Chain, UnreachableOrUnconfiguredVendorsArePassedOver)
{
    deepl.respond({200, kDeeplOk});
    {
        Config c = config();
        c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = "http://127.0.0.1:1"; // nothing listens there
        RunningGateway gw(c);
        EXPECT_EQ(translate(gw)["msg"]["translatedText"], "from deepl");
    }
    {
        Config c = config();
        // The fixture sets nothing for Baidu, so the chain must move on without a call to it.
        c.translators = {"baidu", "deepl"}; // Baidu without credentials
        RunningGateway gw(c);
        EXPECT_EQ(translate(gw)["msg"]["translatedText"], "from deepl");
        EXPECT_TRUE(gw.wait_for_log("engine=deepl"));
    }
    {
        Config c = config();
        // Neither vendor has its settings, so there is nobody to ask: the reply is 503 and must
        // name the missing setting of both, not just of the last.
        c.translators = {"baidu", "youdao"};
        RunningGateway gw(c);
        const json reply = translate(gw);
        EXPECT_EQ(reply["code"], 503);
        const std::string msg = reply["msg"];
        EXPECT_NE(msg.find("ONDREL_BAIDU_APPID"), std::string::npos) << msg;
        EXPECT_NE(msg.find("ONDREL_YOUDAO_APP_KEY"), std::string::npos) << msg;
    }
}

// Waits, without answering, until the gateway closes the connection or the test ends.
void hold(int fd, const std::atomic<bool> &stopping)
{
    char b;
    // The 50 ms poll bounds how long a raised stop flag goes unnoticed. Bytes that still arrive
    // are read and dropped; recv() returning 0 or an error means the peer has gone.
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, &b, 1, 0) <= 0)
            return;
    }
}

TEST_F(Chain, AVendorThatGivesNoAnswerHandsTheTextOnAndCountsForTheBreaker)
{
    using Behaviour = RawServer::Behaviour;
    // Each row breaks off at a different stage of the exchange. The request is read first in all
    // of them, so the failure always comes after the gateway has sent its text.
    const struct
    {
        const char *name;
        Behaviour first;
    } cases[] = {
        {"takes the request and never answers",
         [](int fd, const std::atomic<bool> &stopping) {
             RawServer::read_request(fd);
             hold(fd, stopping);
         }},
        {"closes without a reply", [](int fd, const std::atomic<bool> &) { RawServer::read_request(fd); }},
        {"resets the connection",
         [](int fd, const std::atomic<bool> &) {
             RawServer::read_request(fd);
             // Lingering switched on with a zero timeout makes closing this socket send a reset
             // instead of an orderly end.
             const linger reset{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         }},
        {"closes halfway through its reply",
         [](int fd, const std::atomic<bool> &) {
             RawServer::read_request(fd);
             // The head promises 40 bytes and only 8 follow, so the reply is recognisably cut
             // short.
             RawServer::send_all(
                 fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"transl");
         }},
        {"answers with a page that is not its reply",
         [](int fd, const std::atomic<bool> &) {
             RawServer::read_request(fd);
             // As HTTP this reply is whole, its 13 bytes matching the declared length; only the
             // content shows that it is no translation.
             RawServer::send_all(
                 fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>");
         }},
        {"writes its head and then nothing",
         [](int fd, const std::atomic<bool> &stopping) {
             RawServer::read_request(fd);
             // The status is already 200 here, but the body never comes and the connection stays
             // open, so the call's deadline has to end it.
             RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n");
             hold(fd, stopping);
         }},
    };
    deepl.respond({200, kDeeplOk});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and a new gateway for each row: the accepted count and the breaker both
        // start from zero. DeepL's fake is shared, hence the difference taken below.
        RawServer first(c.first);
        Config cfg = config();
        cfg.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = "http://127.0.0.1:" + std::to_string(first.port());
        // Every vendor's whole call: the hung one's ends at it, and DeepL's
        // answer must come within it however busy the machine.
        cfg.timing.vendor_deadline = 1s;
        cfg.timing.breaker_failures = 2;
        RunningGateway gw(cfg);
        const size_t before = deepl.count();
        for (int i = 0; i < 3; ++i) {
            const json reply = translate(gw);
            // Comparing the whole reply shows that the client sees nothing of the first vendor's
            // failure.
            EXPECT_EQ(reply, (json{{"code", 200}, {"msg", {{"translatedText", "from deepl"}}}})) << i;
        }
        EXPECT_EQ(deepl.count() - before, 3u);
        // Two such failures open the breaker: the third text went straight on.
        EXPECT_EQ(first.accepted(), 2);
    }
}

TEST_F(Chain, AVendorFailingRepeatedlyIsSkippedForTheCooldown)
{
    Config c = config();
    // Three failures in a row open the breaker, so the first three texts each reach LibreTranslate
    // and the fourth does not.
    c.timing.breaker_failures = 3;
    c.timing.breaker_cooldown = std::chrono::seconds(30);
    RunningGateway gw(c);
    libre.respond({500, R"({"error":"boom"})"});
    deepl.respond({200, kDeeplOk});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(translate(gw)["msg"]["translatedText"], "from deepl");
    EXPECT_EQ(libre.count(), 3u);

    // Open: LibreTranslate is not even called.
    EXPECT_EQ(translate(gw)["msg"]["translatedText"], "from deepl");
    EXPECT_EQ(libre.count(), 3u);

    // After the cool-down one try; one more failure opens it again.
    skew_ms->store(31000);
    // The skew of 31 s is just past the 30 s cool-down, so this text is the trial call and takes
    // the count from 3 to 4. It fails, and that single failure is enough to skip the vendor again
    // for the next text.
    EXPECT_EQ(translate(gw)["msg"]["translatedText"], "from deepl");
    EXPECT_EQ(libre.count(), 4u);
    EXPECT_EQ(translate(gw)["msg"]["translatedText"], "from deepl");
    EXPECT_EQ(libre.count(), 4u);

    // A success after the next cool-down closes it for good.
    skew_ms->store(62000);
    libre.respond({200, kLibreOk});
    // At 62 s the second cool-down has passed as well. This trial succeeds, which also sets the
    // failure count back to zero.
    EXPECT_EQ(translate(gw)["msg"]["translatedText"], "from libre");
    libre.respond({500, R"({"error":"boom"})"});
    EXPECT_EQ(translate(gw)["msg"]["translatedText"], "from deepl");
    EXPECT_EQ(translate(gw)["msg"]["translatedText"], "from deepl");
    // The count goes from 4 to 5 with the success, then to 6 and 7 with the two failures. Had the
    // earlier failures still counted, the last text would have skipped LibreTranslate and left it
    // at 6.
    EXPECT_EQ(libre.count(), 7u) << "two failures after a success do not open it";
}

TEST_F(Chain, WhenEveryVendorIsSkippedAllAreTriedStill)
{
    Config c = config();
    // With a threshold of one, the first request alone opens the breaker of both vendors.
    c.timing.breaker_failures = 1;
    RunningGateway gw(c);
    libre.respond({500, R"({"error":"boom"})"});
    deepl.respond({500, R"({"message":"boom"})"});
    EXPECT_EQ(translate(gw)["code"], 502);
    EXPECT_EQ(libre.count(), 1u);
    EXPECT_EQ(deepl.count(), 1u);
    deepl.respond({200, kDeeplOk});
    // Skipping both would leave nobody to ask, so the chain is walked in its usual order:
    // LibreTranslate is called again and fails, then DeepL answers.
    EXPECT_EQ(translate(gw)["msg"]["translatedText"], "from deepl");
    EXPECT_EQ(libre.count(), 2u);
}

TEST(TranslatorChain, ASingleVendorIsNamedInTheLogToo)
{
    FakeUpstream libre;
    libre.respond({200, kLibreOk});
    Config c = test_config();
    c.translators = {"libretranslate"};
    c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url();
    RunningGateway gw(c);
    EXPECT_EQ(translate(gw)["code"], 200);
    // Waiting for the request's line first makes sure it is there before the log text is searched.
    // The search string spans two neighbouring fields, so it depends on their order and spacing
    // too.
    EXPECT_TRUE(gw.wait_for_log("POST /gcloud/translate 200"));
    EXPECT_NE(gw.log_text().find("upstream=200 engine=libretranslate"), std::string::npos) << gw.log_text();
}

} // namespace
} // namespace ondrel::gw::test
