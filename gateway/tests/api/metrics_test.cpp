// What /metrics tells, in the Prometheus text format: requests, back-end
// calls and fallbacks, the cache, each user and key; behind the operator's
// token when there is one.

#include "api/metrics.h"
#include "support/fake_upstream.h"
#include "support/users.h"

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

class Scrapes : public ::testing::Test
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
};

TEST_F(Scrapes, MetricsNeedTheTokenAndCountWhatHappened)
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

TEST_F(Scrapes, WithoutATokenMetricsAreOpenLikeTheRest)
{
    Config c = config();
    c.service_token.clear();
    RunningGateway gw(c);
    const auto r = gw.get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(Scrape(r->body).problems.empty());
}

TEST_F(Users, MetricsCountRequestsAndCharactersPerKnownUserOnly)
{
    llm.respond({200, chat_reply("answer")});
    Config c = config();
    c.user_rpm = 1;
    RunningGateway gw(c);
    ASSERT_EQ(gw.post_json("/gcloud/gpt", {{"question", "四个字符"}}, bearer("abc"))->status, 200);
    ASSERT_EQ(gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer("abc"))->status, 429);
    ASSERT_EQ(gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer("tok-unknown-secret"))->status, 401);
    ASSERT_TRUE(gw.wait_for_log_count("POST /gcloud/gpt", 3));

    // Users do not read each other's figures: /metrics is the operator's shared token.
    EXPECT_EQ(gw.get("/metrics", bearer("abc"))->status, 401);
    const auto m = gw.get("/metrics", bearer("tok-shared-secret"));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200);
    for (const char *line : {"ondrel_user_requests_total{user=\"alice\",code=\"200\"} 1\n",
                             "ondrel_user_requests_total{user=\"alice\",code=\"429\"} 1\n",
                             "ondrel_user_characters_total{user=\"alice\"} 4\n"})
        EXPECT_NE(m->body.find(line), std::string::npos) << line << m->body;
    EXPECT_EQ(m->body.find("unknown"), std::string::npos) << m->body;
    EXPECT_EQ(m->body.find("secret"), std::string::npos) << m->body;
    EXPECT_EQ(m->body.find("abc"), std::string::npos) << m->body;
}

} // namespace
} // namespace ondrel::gw::test
