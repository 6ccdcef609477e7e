// ondrel-gateway --check against loopback fakes of each fault a user meets:
// one line per back-end naming the fault and the setting to change, exit 1
// unless all work, and never a key in what it prints.

#include "cli/check.h"
#include "support/fake_upstream.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ondrel::gw::test {
namespace {

const char kKey[] = "sk-check-secret-0001";
const std::string kModelList = R"({"object":"list","data":[{"id":"qwen-x","object":"model"}]})";

struct Checked
{
    int status;
    std::string out;
};

Checked check(const Config &c)
{
    std::ostringstream out;
    const int status = run_check(c, out);
    return {status, out.str()};
}

Config chat_only(const std::string &url)
{
    Config c = test_config();
    c.llm_url = url;
    c.llm_model = "qwen-x";
    c.llm_api_key = kKey;
    // The model list has three times this; a hung back-end costs that once.
    c.timing.probe_timeout = std::chrono::milliseconds(1000);
    return c;
}

TEST(Check, EachChatFaultIsNamedWithItsFix)
{
    const std::string not_found = R"({"error":{"message":"model \"qwen-x\" not found, try pulling it first"}})";
    const struct
    {
        const char *name;
        std::optional<Canned> models; // GET /models; none: the script answers it too
        std::vector<Canned> script;
        const char *path;                  // of ONDREL_LLM_URL on the fake
        std::vector<std::string> mentions; // in the one line
    } cases[] = {
        {"works", Canned{200, kModelList}, {{200, chat_reply("OK")}}, "/v1", {"works"}},
        {"key rejected",
         std::nullopt,
         {{401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + R"("}})"}},
         "/v1",
         {"key rejected", "ONDREL_LLM_API_KEY"}},
        {"model not found, Ollama-like",
         Canned{200, R"({"object":"list","data":[{"id":"llama3:8b"}]})"},
         {{404, not_found}},
         "/v1",
         {"model qwen-x not found", "ollama pull qwen-x", "ONDREL_LLM_MODEL"}},
        {"base URL without /v1",
         std::nullopt,
         {{404, "404 page not found", "text/plain"}},
         "",
         {"wrong path", "lacks /v1"}},
        {"base URL with /chat/completions",
         std::nullopt,
         {{404, "404 page not found", "text/plain"}},
         "/v1/chat/completions",
         {"wrong path", "before /chat/completions"}},
        {"rate limit or quota", std::nullopt, {{429, R"({"error":{"message":"quota"}})"}}, "/v1", {"rate limit"}},
        {"not an OpenAI-compatible server",
         std::nullopt,
         {{200, "<html><body>router login</body></html>", "text/html"}},
         "/v1",
         {"not this back-end's", "ONDREL_LLM_URL"}},
        {"no answer in time", std::nullopt, {Canned::hanging()}, "/v1", {"no answer in time", "ONDREL_LLM_URL"}},
        // The model list answered otherwise: what came back, and what to change.
        {"the model list redirects",
         Canned{302, ""}.header("Location", "http://127.0.0.1:9/llm/v1/models"),
         {{200, chat_reply("OK")}},
         "/v1",
         {"status 302 at /models, redirected to http://127.0.0.1:9/llm/v1/models", "set ONDREL_LLM_URL"}},
        {"the model list fails",
         Canned{500, "upstream exploded\nstack trace"},
         {{200, chat_reply("OK")}},
         "/v1",
         {"status 500 at /models: upstream exploded", "see its log"}},
        {"the model list is unavailable",
         Canned{503, "loading"},
         {{200, chat_reply("OK")}},
         "/v1",
         {"status 503 at /models: loading"}},
        {"the model list is refused",
         Canned{400, R"({"error":"bad request"})"},
         {{200, chat_reply("OK")}},
         "/v1",
         {"status 400 at /models", "OpenAI-compatible"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        FakeUpstream llm;
        llm.script(k.script);
        if (k.models)
            llm.models(*k.models);
        Config c = chat_only(llm.url(k.path));
        c.translators = {"llm"};
        const Checked r = check(c);
        llm.release();
        EXPECT_EQ(r.status, std::string(k.name) == "works" ? 0 : 1) << r.out;
        const std::string first = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(first.rfind("chat model qwen-x at ", 0), 0u) << r.out;
        for (const std::string &m : k.mentions)
            EXPECT_NE(first.find(m), std::string::npos) << m << " in: " << r.out;
        // The llm translator stands or falls with the chat model.
        EXPECT_NE(r.out.find("translator llm: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    }
}

TEST(Check, AModelThatKeepsTheCallOpenWithoutAnsweringIsNamedWithinTheChecksBound)
{
    // Keep-alive comments for ever: no idle limit ends the call, and the
    // call's own cap is minutes. The check as a whole waits about a minute
    // (here, scaled, three seconds).
    const Watchdog dog(60s);
    FakeUpstream llm;
    llm.models({200, kModelList});
    std::vector<Piece> pings(1200, Piece{50ms, ": ping\n\n"});
    llm.respond(Canned::streamed(pings));
    Config c = chat_only(llm.url("/v1"));
    c.translators = {"llm"};
    c.timing.call_cap = std::chrono::milliseconds(600000);
    c.timing.check_bound = std::chrono::milliseconds(3000);
    const Checked r = check(c);
    llm.release();
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(first.find("chat model qwen-x at "), std::string::npos) << r.out;
    EXPECT_NE(first.find("no answer within 3 s"), std::string::npos) << r.out;
}

TEST(Check, UnreachableAndTlsFaults)
{
    {
        const Checked r = check(chat_only("http://127.0.0.1:1/v1"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("nothing answers there"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ONDREL_LLM_URL"), std::string::npos) << r.out;
    }
    {
        // https:// to a server that speaks plain HTTP: the handshake fails.
        FakeUpstream plain;
        const Checked r = check(chat_only("https://127.0.0.1:" + std::to_string(plain.port()) + "/v1"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("TLS"), std::string::npos) << r.out;
    }
}

TEST(Check, VendorsAreTriedOnceAndNamedWithTheirSettings)
{
    FakeUpstream llm, libre, deepl;
    llm.models({200, kModelList});
    llm.respond({200, chat_reply("OK")});
    libre.respond({200, R"({"translatedText":"你好"})"});
    deepl.respond({403, R"({"message":"Wrong key dl-check-secret"})"});
    Config c = chat_only(llm.url("/v1"));
    c.translators = {"libretranslate", "deepl", "baidu", "llm"};
    c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url();
    c.vendor_settings["ONDREL_DEEPL_URL"] = deepl.url();
    c.vendor_settings["ONDREL_DEEPL_API_KEY"] = "dl-check-secret";
    const Checked r = check(c);
    EXPECT_EQ(r.status, 1) << r.out;
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    ASSERT_EQ(got.size(), 5u) << r.out;
    EXPECT_NE(got[0].find("works"), std::string::npos) << got[0];
    EXPECT_EQ(got[1].rfind("translator libretranslate at " + libre.url() + ": works", 0), 0u) << got[1];
    EXPECT_NE(got[2].find("key rejected"), std::string::npos) << got[2];
    EXPECT_NE(got[2].find("ONDREL_DEEPL_API_KEY"), std::string::npos) << got[2];
    EXPECT_NE(got[3].find("not configured"), std::string::npos) << got[3];
    EXPECT_NE(got[3].find("ONDREL_BAIDU_APPID"), std::string::npos) << got[3];
    EXPECT_NE(got[4].find("translator llm: works"), std::string::npos) << got[4];
    EXPECT_EQ(r.out.find("dl-check-secret"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    EXPECT_EQ(libre.count(), 1u);
}

TEST(Check, AllWorkingExitsZero)
{
    FakeUpstream llm;
    llm.models({200, kModelList});
    llm.respond({200, chat_reply("OK")});
    Config c = chat_only(llm.url("/v1"));
    const Checked r = check(c);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "chat model qwen-x at " + llm.url("/v1") + ": works\ntranslator llm: works (through the chat model)\n");
}

} // namespace
} // namespace ondrel::gw::test
