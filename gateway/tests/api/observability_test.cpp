// What the gateway tells about itself: GET /metrics in the Prometheus text
// format (behind the client token) and the engines listed by the open
// /healthz, with the outcome of each one's latest call or probe, never a
// secret or a back-end's message.
#include "api/metrics.h"
#include "support/fake_upstream.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace ondrel::gw::test {
namespace {

const std::string kLibreOk = json{{"translatedText", "from libre"}}.dump();
const std::string kDeeplOk = json{{"translations", {{{"text", "from deepl"}}}}}.dump();

// A scrape, read the way Prometheus reads the text format: every sample line
// "name{label="value",...} number", every family declared by # TYPE before its
// samples, histograms with cumulative buckets ending in +Inf equal to _count.
struct Scrape
{
    std::map<std::string, std::string> types; // family -> type
    std::map<std::string, double> samples;    // "name{labels}" as written -> value
    std::vector<std::string> problems;

    explicit Scrape(const std::string &text)
    {
        static const std::regex sample(
            R"re(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")(,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")*\})? (\S+))re");
        static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
        std::istringstream in(text);
        std::string line;
        if (text.empty() || text.back() != '\n')
            problems.push_back("the text does not end with a line feed");
        while (std::getline(in, line)) {
            std::smatch m;
            if (line.rfind("# HELP ", 0) == 0)
                continue;
            if (std::regex_match(line, m, type)) {
                if (types.count(m[1]))
                    problems.push_back("family declared twice: " + line);
                types[m[1]] = m[2];
                continue;
            }
            if (!std::regex_match(line, m, sample)) {
                problems.push_back("not a sample: " + line);
                continue;
            }
            std::string family = m[1];
            for (const char *suffix : {"_bucket", "_sum", "_count"}) {
                const std::string s = suffix;
                if (!types.count(family) && family.size() > s.size()
                    && family.compare(family.size() - s.size(), s.size(), s) == 0)
                    family.resize(family.size() - s.size());
            }
            if (!types.count(family))
                problems.push_back("sample before its # TYPE: " + line);
            try {
                samples[line.substr(0, line.rfind(' '))] = std::stod(m[5]);
            } catch (...) {
                problems.push_back("not a number: " + line);
            }
        }
    }

    double value(const std::string &key) const
    {
        const auto it = samples.find(key);
        return it == samples.end() ? -1 : it->second;
    }
};

TEST(Metrics, TextParsesAsPrometheusAndHistogramsAreCumulative)
{
    Metrics m;
    m.request_done("/gcloud/translate", 200);
    m.request_done("/gcloud/translate", 200);
    m.request_done("other", 404);
    m.request_done("/gcloud/gpt", 0);
    m.backend_call("baidu", std::chrono::milliseconds(3), true);
    m.backend_call("baidu", std::chrono::milliseconds(700), false);
    m.backend_call("baidu", std::chrono::seconds(1000), true); // past the last bucket
    m.fallback("baidu");
    m.backend_call("we\"ird\\\nname", std::chrono::milliseconds(1), true);
    const Scrape s(m.render(3, Metrics::CacheFigures{5, 7, 1234, 2}));
    EXPECT_TRUE(s.problems.empty()) << ::testing::PrintToString(s.problems);

    EXPECT_EQ(s.types.at("ondrel_requests_total"), "counter");
    EXPECT_EQ(s.types.at("ondrel_requests_in_flight"), "gauge");
    EXPECT_EQ(s.types.at("ondrel_backend_latency_seconds"), "histogram");
    EXPECT_EQ(s.value(R"(ondrel_requests_total{path="/gcloud/translate",code="200"})"), 2);
    EXPECT_EQ(s.value(R"(ondrel_requests_total{path="other",code="404"})"), 1);
    EXPECT_EQ(s.value(R"(ondrel_requests_total{path="/gcloud/gpt",code="none"})"), 1);
    EXPECT_EQ(s.value("ondrel_requests_in_flight"), 3);
    EXPECT_EQ(s.value(R"(ondrel_backend_latency_seconds_bucket{engine="baidu",le="0.005"})"), 1);
    EXPECT_EQ(s.value(R"(ondrel_backend_latency_seconds_bucket{engine="baidu",le="0.5"})"), 1);
    EXPECT_EQ(s.value(R"(ondrel_backend_latency_seconds_bucket{engine="baidu",le="1"})"), 2);
    EXPECT_EQ(s.value(R"(ondrel_backend_latency_seconds_bucket{engine="baidu",le="300"})"), 2);
    EXPECT_EQ(s.value(R"(ondrel_backend_latency_seconds_bucket{engine="baidu",le="+Inf"})"), 3);
    EXPECT_EQ(s.value(R"(ondrel_backend_latency_seconds_count{engine="baidu"})"), 3);
    EXPECT_NEAR(s.value(R"(ondrel_backend_latency_seconds_sum{engine="baidu"})"), 1000.703, 1e-9);
    EXPECT_EQ(s.value(R"(ondrel_backend_errors_total{engine="baidu"})"), 1);
    EXPECT_EQ(s.value(R"(ondrel_fallbacks_total{from="baidu"})"), 1);
    EXPECT_EQ(s.value(R"(ondrel_backend_latency_seconds_count{engine="we\"ird\\\nname"})"), 1);
    EXPECT_EQ(s.value("ondrel_cache_hits_total"), 5);
    EXPECT_EQ(s.value("ondrel_cache_misses_total"), 7);
    EXPECT_EQ(s.value("ondrel_cache_bytes"), 1234);
    EXPECT_EQ(s.value("ondrel_cache_entries"), 2);

    // Without a cache its families are left out rather than reported as zero.
    const Scrape off(m.render(0, std::nullopt));
    EXPECT_TRUE(off.problems.empty());
    EXPECT_EQ(off.types.count("ondrel_cache_hits_total"), 0u);
}

class Observability : public ::testing::Test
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

    static json translate(RunningGateway &gw, const std::string &content)
    {
        const auto r = gw.post_json("/gcloud/translate", {{"content", content}, {"target", "en"}},
                                    {{"Authorization", "Bearer tok"}});
        return r ? reply_json(r) : json{{"code", -1}};
    }

    static json health(RunningGateway &gw)
    {
        const auto r = gw.get("/healthz");
        return r && r->status == 200 ? json::parse(r->body) : json{};
    }
};

TEST_F(Observability, MetricsNeedTheTokenAndCountWhatHappened)
{
    RunningGateway gw(config());
    libre.script({{500, R"({"error":"boom"})"}, {200, kLibreOk}});
    deepl.respond({200, kDeeplOk});
    EXPECT_EQ(translate(gw, "one")["msg"]["translatedText"], "from deepl"); // libre fails, deepl answers
    EXPECT_EQ(translate(gw, "two")["msg"]["translatedText"], "from libre");
    EXPECT_EQ(translate(gw, "two")["msg"]["translatedText"], "from libre"); // from the cache
    gw.get("/no/such/path");
    ASSERT_TRUE(gw.wait_for_log("/no/such/path"));

    const auto refused = gw.get("/metrics");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    const auto wrong = gw.get("/metrics", {{"Authorization", "Bearer toke"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);

    const auto r = gw.get("/metrics", {{"Authorization", "Bearer tok"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const Scrape s(r->body);
    EXPECT_TRUE(s.problems.empty()) << ::testing::PrintToString(s.problems);
    EXPECT_EQ(s.value(R"(ondrel_requests_total{path="/gcloud/translate",code="200"})"), 3);
    EXPECT_EQ(s.value(R"(ondrel_requests_total{path="other",code="404"})"), 1);
    EXPECT_EQ(s.value(R"(ondrel_requests_total{path="/metrics",code="401"})"), 2);
    EXPECT_EQ(s.value("ondrel_requests_in_flight"), 1); // this scrape
    EXPECT_EQ(s.value(R"(ondrel_backend_latency_seconds_count{engine="libretranslate"})"), 2);
    EXPECT_EQ(s.value(R"(ondrel_backend_errors_total{engine="libretranslate"})"), 1);
    EXPECT_EQ(s.value(R"(ondrel_backend_latency_seconds_count{engine="deepl"})"), 1);
    EXPECT_EQ(s.value(R"(ondrel_fallbacks_total{from="libretranslate"})"), 1);
    EXPECT_EQ(s.value("ondrel_cache_hits_total"), 1);
    EXPECT_EQ(s.value("ondrel_cache_misses_total"), 2);
    EXPECT_GT(s.value("ondrel_cache_bytes"), 0);
    // The cached answer is named as such in its log line.
    EXPECT_EQ(gw.log_lines().size() > 0, true);
    size_t cached = 0;
    for (const std::string &line : gw.log_lines())
        cached += line.find("POST /gcloud/translate 200") != std::string::npos
            && line.find("engine=cache") != std::string::npos;
    EXPECT_EQ(cached, 1u);
    // Paths a client makes up are never labels of their own.
    EXPECT_EQ(r->body.find("/no/such/path"), std::string::npos);
}

TEST_F(Observability, WithoutATokenMetricsAreOpenLikeTheRest)
{
    Config c = config();
    c.service_token.clear();
    RunningGateway gw(c);
    const auto r = gw.get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(Scrape(r->body).problems.empty());
}

TEST_F(Observability, HealthzNamesEachEngineWithItsLatestOutcome)
{
    Config c = config();
    c.translators = {"baidu", "libretranslate", "deepl"};
    c.cache_bytes = 0;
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
    EXPECT_EQ(after["translators"][1], (json{{"name", "libretranslate"}, {"state", "ok"}}));

    // A chat call that fails shows on the model.
    llm.respond({401, R"({"error":{"message":"bad key llm-secret-key"}})"});
    gw.post_json("/gcloud/gpt", {{"question", "q"}}, {{"Authorization", "Bearer tok"}});
    after = health(gw);
    EXPECT_EQ(after["chat"]["state"], "failing");

    // Names and states only: no key, URL or back-end message.
    const auto raw = gw.get("/healthz");
    ASSERT_TRUE(raw);
    for (const std::string &secret :
         {std::string("deepl-secret-key"), std::string("llm-secret-key"), libre.url(), llm.url(), std::string("boom")})
        EXPECT_EQ(raw->body.find(secret), std::string::npos) << secret << " in " << raw->body;
}

TEST_F(Observability, StartUpProbesFillTheStatesTheyCanTell)
{
    // A failing entry says why in one word, never with a back-end's message.
    const json ok{{"state", "ok"}};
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
        model.respond(k.models);
        vendor.respond({200, "[]"});
        Config c = config();
        c.startup_check = true;
        c.llm_url = model.url("/v1");
        c.translators = {"libretranslate", "llm", "baidu"};
        c.vendor_settings["ONDREL_BAIDU_APPID"] = "id";
        c.vendor_settings["ONDREL_BAIDU_SECRET"] = "baidu-secret";
        c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = k.libre_up ? vendor.url() : "http://127.0.0.1:1";
        RunningGateway gw(c);
        // Probes run beside the server, the chat model first, then the chain in
        // order: Baidu's line is the last one.
        ASSERT_TRUE(gw.wait_for_log("Baidu Translate at"));
        const json h = health(gw);
        json chat = k.chat;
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

TEST_F(Observability, CallsSayWhyTheyFailed)
{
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
        RunningGateway gw(c);
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, {{"Authorization", "Bearer tok"}});
        ASSERT_TRUE(r);
        const json h = health(gw);
        EXPECT_EQ(h["chat"]["state"], "failing");
        EXPECT_EQ(h["chat"]["reason"], k.reason) << h.dump();
        EXPECT_EQ(h["chat"]["code"], r->status) << h.dump();
    }
}

TEST_F(Observability, WithoutAChatModelHealthzSaysSo)
{
    Config c = config();
    c.llm_url.clear();
    RunningGateway gw(c);
    EXPECT_TRUE(health(gw)["chat"].is_null());
}

} // namespace
} // namespace ondrel::gw::test
