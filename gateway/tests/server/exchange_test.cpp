// One request from its head to its log line: one line a request, with the
// back-end's statuses and nothing of the texts or of any secret.

#include "server/server.h"
#include "support/fake_upstream.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

class RequestLog : public ::testing::Test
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

TEST_F(RequestLog, HasOneLinePerRequestAndNoTextOrSecrets)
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

// A host whose calls report from inside serve(), as an answer known at once would; its
// report takes the exchange's lock, so serve() must run without it.
class AnsweringAtOnce : public ExchangeHost
{
public:
    std::optional<Reply> admit(Route, const RequestHead &, Caller *caller) override
    {
        caller->user = "-";
        return std::nullopt;
    }
    std::variant<Reply, std::shared_ptr<CallHandle>> serve(Route, const Caller &, const std::string &body,
                                                           CallObserver observer) override
    {
        struct Done : CallHandle
        {
            void cancel() override {}
        };
        CallResult r;
        r.text = "at once: " + json::parse(body).value("question", "");
        observer.done(std::move(r));
        return std::make_shared<Done>();
    }
    Reply reply_for(const CallResult &result, Route) override { return Reply::ok(result.text); }
    void finished(Route, const Caller &, int) override {}
};

TEST(Exchange, ACallThatReportsWithinServeIsAnswered)
{
    Config c = test_config();
    c.listen_port = 0;
    EventLoop loop;
    AnsweringAtOnce host;
    Server server(c, host, loop, Log([](const std::string &) {}));
    const int port = server.start();
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    for (int i = 0; i < 3; ++i) { // kept alive: the next request on the same connection too
        const auto r = client.Post("/gcloud/gpt", json{{"question", "q" + std::to_string(i)}}.dump(),
                                   "application/json");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(json::parse(r->body), (json{{"code", 200}, {"msg", "at once: q" + std::to_string(i)}}));
    }
    server.stop();
}

} // namespace
} // namespace ondrel::gw::test
