// What the app sees: reply shapes, input checks, body limit, client token,
// "&" escaping, unconfigured back-ends and the request log.

#include "support/fake_upstream.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

class Protocol : public ::testing::Test
{
protected:
    FakeUpstream llm;
    Config config()
    {
        Config c = test_config();
        c.llm_url = llm.url("/v1");
        c.llm_model = "test-model";
        return c;
    }
};

TEST_F(Protocol, SuccessRepliesHaveTheShapeTheAppReads)
{
    llm.respond({200, chat_reply("译文")});
    RunningGateway gw(config());

    const auto t = gw.post_json("/gcloud/translate", {{"content", "text"}, {"target", "zh-cn"}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 200);
    EXPECT_EQ(t->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const json tj = reply_json(t);
    ASSERT_TRUE(tj["code"].is_number_integer());
    EXPECT_EQ(tj["code"], 200);
    EXPECT_EQ(tj["msg"]["translatedText"], "译文");

    const auto g = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200);
    EXPECT_EQ(reply_json(g), (json{{"code", 200}, {"msg", "译文"}}));
}

TEST_F(Protocol, BadClientInputIs400AndNeverReachesTheBackend)
{
    RunningGateway gw(config());
    const struct
    {
        const char *path;
        std::string body;
    } cases[] = {
        {"/gcloud/translate", "not json"},
        {"/gcloud/translate", ""},
        {"/gcloud/translate", "[\"content\", \"target\"]"},
        {"/gcloud/translate", "\"a string\""},
        {"/gcloud/translate", "null"},
        {"/gcloud/translate", "{}"},
        {"/gcloud/translate", R"({"content":"x"})"},
        {"/gcloud/translate", R"({"target":"en"})"},
        {"/gcloud/translate", R"({"content":1,"target":"en"})"},
        {"/gcloud/translate", R"({"content":null,"target":"en"})"},
        {"/gcloud/translate", R"({"content":["x"],"target":"en"})"},
        {"/gcloud/translate", R"({"content":"x","target":5})"},
        {"/gcloud/translate", R"({"content":"x","target":"fr"})"},
        {"/gcloud/translate", R"({"content":"x","target":"EN"})"},
        {"/gcloud/translate", R"({"content":"x","target":"zh"})"},
        {"/gcloud/translate", "{\"content\":\"\xff\xfe\",\"target\":\"en\"}"}, // not UTF-8
        {"/gcloud/translate", R"({"content":"x","target":"en"} trailing)"},
        {"/gcloud/gpt", "{}"},
        {"/gcloud/gpt", R"({"question":42})"},
        {"/gcloud/gpt", R"({"question":{"text":"x"}})"},
        {"/gcloud/gpt", "[]"},
    };
    for (const auto &c : cases) {
        const auto r = gw.post(c.path, c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, 400) << c.body;
        const json j = reply_json(r);
        EXPECT_EQ(j["code"], 400) << c.body;
        EXPECT_TRUE(j["msg"].is_string() && !j["msg"].get<std::string>().empty()) << c.body;
    }
    EXPECT_EQ(llm.count(), 0u);
}

TEST_F(Protocol, BodyLimitIsOneMebibyteWhateverTheFraming)
{
    llm.respond({200, chat_reply("ok")});
    Config c = config();
    c.max_question_chars = c.max_body_bytes; // the body's bound is what is tried here
    RunningGateway gw(c);
    const std::string big(2 * 1024 * 1024, 'a');

    const auto sized = gw.post("/gcloud/gpt", big);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->status, 413);
    EXPECT_EQ(reply_json(sized)["code"], 413);
    EXPECT_EQ(reply_json(sized)["msg"], "request body over 1 MiB");

    // Chunked bodies are not covered by httplib's own limit.
    httplib::Client client("127.0.0.1", gw.port());
    size_t sent = 0;
    const auto chunked = client.Post(
        "/gcloud/gpt",
        [&](size_t, httplib::DataSink &sink) {
            if (sent >= big.size()) {
                sink.done();
                return true;
            }
            sink.write(big.data() + sent, 64 * 1024);
            sent += 64 * 1024;
            return true;
        },
        "application/json");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413);

    // Exactly 1 MiB is still accepted.
    const std::string prefix = R"({"question":")";
    const std::string suffix = R"("})";
    const std::string exact = prefix + std::string(1024 * 1024 - prefix.size() - suffix.size(), 'q') + suffix;
    ASSERT_EQ(exact.size(), 1024u * 1024u);
    const auto ok = gw.post("/gcloud/gpt", exact);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(llm.count(), 1u);
}

TEST_F(Protocol, TheRefusalNamesTheConfiguredBound)
{
    Config small = config();
    small.max_body_bytes = 64 * 1024;
    RunningGateway gw(small);
    const auto r = gw.post("/gcloud/gpt", std::string(100 * 1024, 'a'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(reply_json(r)["msg"], "request body over 64 KiB");
    EXPECT_EQ(llm.count(), 0u);
}

TEST_F(Protocol, TextsAreBoundedInCharactersNotBytes)
{
    // As shipped: a translation's content up to 10,000 characters, a question
    // up to 5,000, counted in characters (each of these takes three bytes).
    llm.respond({200, chat_reply("好")});
    RunningGateway gw(config());
    auto chars = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += "字";
        return s;
    };
    const struct
    {
        const char *path;
        const char *member;
        size_t length;
        int status;
    } cases[] = {
        {"/gcloud/translate", "content", 10000, 200},
        {"/gcloud/translate", "content", 10001, 413},
        {"/gcloud/gpt", "question", 5000, 200},
        {"/gcloud/gpt", "question", 5001, 413},
    };
    for (const auto &c : cases) {
        json body{{c.member, chars(c.length)}};
        if (std::string(c.path) == "/gcloud/translate")
            body["target"] = "en";
        const size_t calls = llm.count();
        const auto r = gw.post_json(c.path, body);
        ASSERT_TRUE(r) << c.member << " " << c.length;
        EXPECT_EQ(r->status, c.status) << c.member << " " << c.length;
        EXPECT_EQ(reply_json(r)["code"], c.status) << c.member << " " << c.length;
        if (c.status == 413) {
            EXPECT_EQ(reply_json(r)["msg"],
                      std::string("member \"") + c.member + "\" longer than " + std::to_string(c.length - 1)
                          + " characters");
            EXPECT_EQ(llm.count(), calls) << "a refused text reached the model";
        }
    }
}

TEST_F(Protocol, ClientTokenIsCheckedWhenConfigured)
{
    llm.respond({200, chat_reply("ok")});
    Config c = config();
    c.service_token = "tok-123456";
    RunningGateway gw(c);

    const struct
    {
        const char *authorization; // nullptr: header absent
        int status;
    } cases[] = {
        {nullptr, 401},
        {"Bearer tok-123456", 200},
        {"bearer tok-123456", 200},
        {"Bearer  tok-123456 ", 200},
        {"Bearer tok-12345", 401},
        {"Bearer tok-1234567", 401},
        {"Bearer TOK-123456", 401},
        {"Bearer ", 401},
        {"Basic tok-123456", 401},
        {"tok-123456", 401},
    };
    size_t admitted = 0;
    for (const auto &k : cases) {
        httplib::Headers h;
        if (k.authorization)
            h.emplace("Authorization", k.authorization);
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << (k.authorization ? k.authorization : "(none)");
        EXPECT_EQ(reply_json(r)["code"], k.status);
        if (k.status == 401) {
            EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
        }
        admitted += k.status == 200;
    }
    EXPECT_EQ(llm.count(), admitted); // rejected requests never reach the back-end

    const auto t = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 401);

    // Health checks carry no token.
    const auto h = gw.get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
}

TEST_F(Protocol, WithoutTokenConfiguredAnyAuthorizationIsIgnored)
{
    llm.respond({200, chat_reply("ok")});
    RunningGateway gw(config());
    for (const httplib::Headers &h : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer whatever"}}}) {
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
}

TEST_F(Protocol, HealthzAnswersWithoutTouchingTheBackend)
{
    Config c = config();
    c.llm_url = "http://127.0.0.1:1/v1"; // nothing there
    RunningGateway gw(c);
    const auto r = gw.get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const json j = reply_json(r);
    EXPECT_EQ(j["code"], 200);
    EXPECT_EQ(j["msg"], "ok");
    EXPECT_EQ(gw.log_text().find("cannot reach"), std::string::npos);
}

TEST_F(Protocol, AmpersandsSurviveTheAppsReferenceDecoding)
{
    const std::string backend_text = "a & b &amp; &copy";
    const std::string expected = "a &amp; b &amp;amp; &amp;copy";

    FakeUpstream libre, deepl;
    llm.respond({200, chat_reply(backend_text)});
    libre.respond({200, json{{"translatedText", backend_text}}.dump()});
    deepl.respond({200, json{{"translations", {{{"detected_source_language", "EN"}, {"text", backend_text}}}}}.dump()});

    Config via_llm = config();
    Config via_libre = config();
    via_libre.translators = {"libretranslate"};
    via_libre.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url();
    Config via_deepl = config();
    via_deepl.translators = {"deepl"};
    via_deepl.vendor_settings["ONDREL_DEEPL_API_KEY"] = "k";
    via_deepl.vendor_settings["ONDREL_DEEPL_URL"] = deepl.url();

    for (const Config &c : {via_llm, via_libre, via_deepl}) {
        RunningGateway gw(c);
        const auto r = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(reply_json(r)["msg"]["translatedText"], expected) << c.translators.front();
    }
    RunningGateway gw(via_llm);
    const auto g = gw.post_json("/gcloud/gpt", {{"question", "x"}});
    ASSERT_TRUE(g);
    EXPECT_EQ(reply_json(g)["msg"], expected);
}

TEST_F(Protocol, UnconfiguredBackendsAnswer503)
{
    Config llm_off = config();
    llm_off.llm_url.clear();
    Config libre_no_url = config();
    libre_no_url.translators = {"libretranslate"};
    Config deepl_no_key = config();
    deepl_no_key.translators = {"deepl"};

    const struct
    {
        const char *name;
        Config config;
        int translate, gpt;
    } cases[] = {
        {"llm off", llm_off, 503, 503},
        {"libretranslate without URL", libre_no_url, 503, 200},
        {"deepl without key", deepl_no_key, 503, 200},
    };
    llm.respond({200, chat_reply("ok")});
    for (const auto &k : cases) {
        RunningGateway gw(k.config);
        const auto t = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
        const auto g = gw.post_json("/gcloud/gpt", {{"question", "x"}});
        ASSERT_TRUE(t && g) << k.name;
        EXPECT_EQ(t->status, k.translate) << k.name;
        EXPECT_EQ(reply_json(t)["code"], k.translate) << k.name;
        EXPECT_EQ(g->status, k.gpt) << k.name;
        // The start-up log says what to set.
        EXPECT_NE(gw.log_text().find("answers 503"), std::string::npos) << k.name;
    }
}

TEST_F(Protocol, BlankContentIsEchoedWithoutABackendCall)
{
    RunningGateway gw(config());
    const auto r = gw.post_json("/gcloud/translate", {{"content", " \n\t"}, {"target", "en"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r), (json{{"code", 200}, {"msg", {{"translatedText", " \n\t"}}}}));
    EXPECT_EQ(llm.count(), 0u);
}

TEST_F(Protocol, UnknownRoutesGetJsonErrors)
{
    RunningGateway gw(config());
    for (const auto &r : {gw.get("/nope"), gw.get("/gcloud/gpt"), gw.post("/gcloud/other", "{}")}) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(reply_json(r)["code"], 404);
    }
}

TEST_F(Protocol, RequestLogHasOneLinePerRequestAndNoTextOrSecrets)
{
    const std::string key = "sk-SECRET-KEY-9f8e7d";
    const std::string token = "tok-SECRET-abcdef";
    // The back-end echoes the key in its error, as some providers do.
    llm.script({{200, chat_reply("PRIVATE-ANSWER-77")},
                {401, json{{"error", {{"message", "Incorrect API key provided: " + key}}}}.dump()}});
    Config c = config();
    c.llm_api_key = key;
    c.service_token = token;
    RunningGateway gw(c);
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};

    const auto ok = gw.post_json("/gcloud/gpt", {{"question", "PRIVATE-QUESTION-42"}}, auth);
    const auto bad = gw.post_json("/gcloud/translate", {{"content", "PRIVATE-CONTENT-13"}, {"target", "en"}}, auth);
    const auto denied = gw.post_json("/gcloud/gpt", {{"question", "PRIVATE-QUESTION-42"}},
                                     {{"Authorization", "Bearer " + token + "x"}});
    ASSERT_TRUE(ok && bad && denied);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(bad->status, 502);
    EXPECT_EQ(denied->status, 401);
    // The upstream's reason reaches the app, with the key blanked out.
    const std::string reason = reply_json(bad)["msg"];
    EXPECT_NE(reason.find("401"), std::string::npos) << reason;
    EXPECT_NE(reason.find("Incorrect API key provided: ***"), std::string::npos) << reason;
    EXPECT_EQ(reason.find(key), std::string::npos);

    ASSERT_TRUE(gw.wait_for_log("/gcloud/gpt 401"));
    std::vector<std::string> request_lines;
    for (const auto &l : gw.log_lines())
        if (l.find(" /gcloud/") != std::string::npos)
            request_lines.push_back(l);
    ASSERT_EQ(request_lines.size(), 3u) << gw.log_text();
    EXPECT_NE(request_lines[0].find("POST /gcloud/gpt 200"), std::string::npos);
    EXPECT_NE(request_lines[0].find("upstream=200"), std::string::npos);
    EXPECT_NE(request_lines[1].find("POST /gcloud/translate 502"), std::string::npos);
    EXPECT_NE(request_lines[1].find("upstream=401"), std::string::npos);
    EXPECT_NE(request_lines[2].find("upstream=-"), std::string::npos);

    const std::string all = gw.log_text();
    for (const std::string &secret : {key, token, std::string("PRIVATE-")})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
}

} // namespace
} // namespace ondrel::gw::test
