// What /healthz tells: open to anyone, never touching a back-end, each
// back-end named with the outcome of its latest call or start-up probe, and
// never a secret or a back-end's message.

#include "support/fake_upstream.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

// Runs a gateway against fake back-ends and compares the states in its health report with what
// those back-ends were told to answer. config() points the gateway at the fixture's fakes,
// translate() sends a request through the translator chain, and health() reads the report back.
// Outcomes come either from ordinary calls or from the probes at start-up, so a fake's reply has
// to be set before the call or the gateway start that will meet it. Tests that need one reply per
// case make their own fakes inside the loop.
const std::string kLibreOk = json{{"translatedText", "from libre"}}.dump();
const std::string kDeeplOk = json{{"translations", {{{"text", "from deepl"}}}}}.dump();

class Healthz : public ::testing::Test
{
protected:
    FakeUpstream libre, deepl, llm;

    // LibreTranslate, then DeepL, with a chat model; token "tok".
    Config config()
    {
        Config c = test_config();
        c.service_token = "tok";
        c.translators = {"libretranslate", "deepl"};
        c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url();
        c.vendor_settings["ONDREL_DEEPL_API_KEY"] = "deepl-secret-key:fx";
        c.vendor_settings["ONDREL_DEEPL_URL"] = deepl.url();
        c.llm_url = llm.url("/v1");
        c.llm_model = "qwen2.5:7b";
        c.llm_api_key = "llm-secret-key";
        return c;
    }

    // Gives the reply's JSON, whose code the tests compare. With no reply at all the code is -1,
    // which no HTTP status can be mistaken for.
    static json translate(RunningGateway &gw, const std::string &content)
    {
        const auto r = gw.post_json("/gcloud/translate", {{"content", content}, {"target", "en"}},
                                    {{"Authorization", "Bearer tok"}});
        return r ? reply_json(r) : json{{"code", -1}};
    }

    // Sends no token. A missing reply or a status other than 200 gives a null json, so an error
    // body is never parsed as a report.
    static json health(RunningGateway &gw)
    {
        const auto r = gw.get("/healthz");
        return r && r->status == 200 ? json::parse(r->body) : json{};
    }
};

TEST_F(Healthz, AnswersWithoutTouchingTheBackend)
{
    Config c = test_config();
    c.llm_url = "http://127.0.0.1:1/v1"; // nothing there
    c.llm_model = "test-model";
    RunningGateway gw(c);
    const auto r = gw.get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const json j = reply_json(r);
    EXPECT_EQ(j["code"], 200);
    EXPECT_EQ(j["msg"], "ok");
    // The log is the witness here: the back-end's address has no listener, so an attempt to use it
    // would have to fail.
    EXPECT_EQ(gw.log_text().find("cannot reach"), std::string::npos);
}

TEST_F(Healthz, HealthzNamesEachEngineWithItsLatestOutcome)
{
    Config c = config();
    // Baidu has no settings in config(), so it is reported as off but keeps its place in the
    // chain. That puts LibreTranslate at index 1 in the checks below.
    c.translators = {"baidu", "libretranslate", "deepl"};
    // The same text "x" is translated twice. With a cache, the second request could be answered
    // without reaching LibreTranslate, and its state would stay failing.
    c.cache_bytes = 0;
    // Set far above the number of failures here, so the breaker does not keep the second request
    // away from LibreTranslate after its first failure.
    c.timing.breaker_failures = 1000;
    RunningGateway gw(c);

    const json before = health(gw);
    EXPECT_EQ(before["code"], 200);
    EXPECT_EQ(before["msg"], "ok");
    EXPECT_EQ(before["chat"], (json{{"model", "qwen2.5:7b"}, {"state", "unchecked"}}));
    EXPECT_EQ(before["translators"], json::parse(R"([{"name":"baidu","state":"off"},
        {"name":"libretranslate","state":"unchecked"},{"name":"deepl","state":"unchecked"}])"));

    // LibreTranslate fails and hands over to DeepL, which answers.
    libre.respond({500, R"({"error":"boom with deepl-secret-key:fx inside"})"});
    deepl.respond({200, kDeeplOk});
    EXPECT_EQ(translate(gw, "x")["code"], 200);
    json after = health(gw);
    EXPECT_EQ(after["translators"], json::parse(R"([{"name":"baidu","state":"off"},
        {"name":"libretranslate","state":"failing","code":502},{"name":"deepl","state":"ok"}])"));

    // The next success turns it back.
    libre.respond({200, kLibreOk});
    EXPECT_EQ(translate(gw, "x")["code"], 200);
    after = health(gw);
    // The whole entry is compared, so the code 502 of the earlier failure must be gone too, not
    // just the state changed.
    EXPECT_EQ(after["translators"][1], (json{{"name", "libretranslate"}, {"state", "ok"}}));

    // A chat call that fails shows on the model.
    llm.respond({401, R"({"error":{"message":"bad key llm-secret-key"}})"});
    // The reply is not looked at: the call is made only for the mark it leaves on the model's
    // state.
    gw.post_json("/gcloud/gpt", {{"question", "q"}}, {{"Authorization", "Bearer tok"}});
    after = health(gw);
    EXPECT_EQ(after["chat"]["state"], "failing");

    // Names and states only: no key, URL or back-end message.
    const auto raw = gw.get("/healthz");
    ASSERT_TRUE(raw);
    // The raw text is searched rather than single fields, so a leak under any key name is found.
    // "deepl-secret-key" leaves out the ":fx" ending and so also matches a key that was cut short
    // there.
    for (const std::string &secret :
         {std::string("deepl-secret-key"), std::string("llm-secret-key"), libre.url(), llm.url(), std::string("boom")})
        EXPECT_EQ(raw->body.find(secret), std::string::npos) << secret << " in " << raw->body;
}

TEST_F(Healthz, StartUpProbesFillTheStatesTheyCanTell)
{
    // A failing entry says why in one word, never with a back-end's message.
    const json ok{{"state", "ok"}};
    // Entries are compared whole, so a failed probe must give exactly state and reason, with no
    // code beside them as a failed call has.
    const auto failing = [](const char *reason) { return json{{"state", "failing"}, {"reason", reason}}; };
    const struct
    {
        const char *name;
        Canned models; // the chat back-end's /v1/models
        bool libre_up; // LibreTranslate answers /languages
        json chat;     // expected states, beside the name
        json libre;
        json llm;
    } cases[] = {
        {"all reachable", {200, R"({"data":[{"id":"qwen2.5:7b"}]})"}, true, ok, ok, ok},
        {"model not loaded",
         {200, R"({"data":[{"id":"other"}]})"},
         true,
         failing("model-not-found"),
         ok,
         failing("model-not-found")},
        {"key rejected, vendor down",
         {401, "{}"},
         false,
         failing("key-rejected"),
         failing("unreachable"),
         failing("key-rejected")},
        {"base URL without /v1: 404 is no all-clear",
         {404, "404 page not found", "text/plain"},
         true,
         failing("wrong-path"),
         ok,
         failing("wrong-path")},
        {"something else answers",
         {200, "<html>router</html>", "text/html"},
         true,
         failing("bad-reply"),
         ok,
         failing("bad-reply")},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        FakeUpstream model, vendor;
        // One fake plays the chat model for both the chat entry and the "llm" translator, which is
        // why the two share the same expected state in each case. The other stands for
        // LibreTranslate.
        model.respond(k.models);
        // An empty list of languages is enough for LibreTranslate to count as reachable.
        vendor.respond({200, "[]"});
        Config c = config();
        c.startup_check = true;
        c.llm_url = model.url("/v1");
        c.translators = {"libretranslate", "llm", "baidu"};
        // With its settings given, Baidu is in use and reported as unchecked; without them it
        // would be off, as in the test above.
        c.vendor_settings["ONDREL_BAIDU_APPID"] = "id";
        c.vendor_settings["ONDREL_BAIDU_SECRET"] = "baidu-secret";
        // When LibreTranslate is to be down, the URL points to a local port with no listener, and
        // the vendor fake is left unused.
        c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = k.libre_up ? vendor.url() : "http://127.0.0.1:1";
        RunningGateway gw(c);
        // Probes run beside the server, the chat model first, then the chain in
        // order: Baidu's line is the last one.
        ASSERT_TRUE(gw.wait_for_log("Baidu Translate at"));
        const json h = health(gw);
        json chat = k.chat;
        // The chat entry is labelled by "model", the translators' entries by "name". The table
        // leaves the labels out, so they are added to copies before comparing.
        chat["model"] = "qwen2.5:7b";
        EXPECT_EQ(h["chat"], chat);
        json libre = k.libre, llm = k.llm;
        libre["name"] = "libretranslate";
        llm["name"] = "llm";
        EXPECT_EQ(h["translators"][0], libre);
        EXPECT_EQ(h["translators"][1], llm);
        // Checking Baidu would cost quota: it stays unchecked until first used.
        EXPECT_EQ(h["translators"][2], (json{{"name", "baidu"}, {"state", "unchecked"}}));
    }
}

TEST_F(Healthz, CallsSayWhyTheyFailed)
{
    // Two of the cases are a 404 and differ only in the body: a JSON error saying the model is not
    // found gives model-not-found, a plain text page gives wrong-path. The status alone cannot
    // decide the reason.
    const struct
    {
        const char *name;
        Canned reply; // to the chat call
        const char *reason;
    } cases[] = {
        {"model not found",
         {404, R"({"error":{"message":"model \"m\" not found, try pulling it first"}})"},
         "model-not-found"},
        {"unknown path", {404, "404 page not found", "text/plain"}, "wrong-path"},
        {"key rejected", {401, R"({"error":{"message":"Incorrect API key provided"}})"}, "key-rejected"},
        {"quota", {429, R"({"error":{"message":"quota exceeded"}})"}, "rate-limited"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        FakeUpstream model;
        model.respond(k.reply);
        Config c = config();
        c.llm_url = model.url("/v1");
        c.llm_model = "m";
        // A new gateway for each case, so the state read below can only come from this case's
        // single chat call.
        RunningGateway gw(c);
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, {{"Authorization", "Bearer tok"}});
        ASSERT_TRUE(r);
        const json h = health(gw);
        EXPECT_EQ(h["chat"]["state"], "failing");
        EXPECT_EQ(h["chat"]["reason"], k.reason) << h.dump();
        // The report's code must be the status the caller got from the gateway, which need not be
        // the back-end's own: a 500 from LibreTranslate is reported as 502 above.
        EXPECT_EQ(h["chat"]["code"], r->status) << h.dump();
    }
}

TEST_F(Healthz, WithoutAChatModelHealthzSaysSo)
{
    Config c = config();
    // Only the URL is cleared; the model name and key from config() stay set. An empty URL alone
    // is thus enough to leave the gateway without a chat model, and chat is then null rather than
    // an entry with a state.
    c.llm_url.clear();
    RunningGateway gw(c);
    EXPECT_TRUE(health(gw)["chat"].is_null());
}

} // namespace
} // namespace ondrel::gw::test
