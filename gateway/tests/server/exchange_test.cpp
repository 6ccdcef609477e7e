// One request from its head to its log line: one line a request, with the
// back-end's statuses and nothing of the texts or of any secret.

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

} // namespace
} // namespace ondrel::gw::test
