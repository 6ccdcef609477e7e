// The chat model as the gateway drives it: the streamed request it sends, and
// how its replies, good and bad, become the app's reply.

#include "support/fake_upstream.h"
#include "translate/vendors/llm.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

// Runs a real gateway against a scripted model server. The tests set the upstream's reply, post as
// the app would, and then look at the answer, the log or the request that the model received.
class ChatReplies : public ::testing::Test
{
protected:
    FakeUpstream llm;
    // Points the gateway at the fake server. Tests may change the copy before starting a gateway
    // with it.
    Config config()
    {
        Config c = test_config();
        c.llm_url = llm.url("/v1");
        c.llm_model = "m";
        return c;
    }
};

TEST_F(ChatReplies, UpstreamRepliesMapToTheAppsReply)
{
    // Here error is a plain string, while other cases have an object with a message. The gateway
    // must find the text in both forms.
    const std::string ollama_loading =
        json{{"error", "server busy, please try again.  maximum pending requests exceeded"}}.dump();
    const std::string html502 = "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>";
    // Each case gives a name, the scripted upstream replies, the expected code, the expected text
    // and, where it matters, the question. A think block is removed when it opens the answer, but
    // the same tag inside a sentence is kept. Upstream failures become 502, even when they came
    // with status 200, except a rate limit, which stays 429.
    const ReplyCase cases[] = {
        {"success", {{200, chat_reply("hello")}}, 200, "hello"},
        {"think block", {{200, chat_reply("<think>let me see</think>\n\nanswer")}}, 200, "answer"},
        {"reasoning_content beside content",
         {{200, chat_reply("answer", "stop", {{"reasoning_content", "secret thoughts"}})}},
         200,
         "answer"},
        {"content parts",
         {{200, chat_reply(json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}))}},
         200,
         "ab"},
        {"cut at token limit keeps the partial text", {{200, chat_reply("partial", "length")}}, 200, "partial"},
        {"<think> inside the answer", {{200, chat_reply("Wrap it in <think> tags")}}, 200, "Wrap it in <think> tags"},
        {"question mentioning </think>",
         {{200, chat_reply("Use </think> to close a block")}},
         200,
         "Use </think> to close a block",
         "What does </think> do?"},
        {"null content", {{200, chat_reply(nullptr)}}, 502, "no answer"},
        {"only reasoning",
         {{200, chat_reply("", "length", {{"reasoning_content", "thinking..."}})}},
         502,
         "finish_reason length"},
        {"think without answer", {{200, chat_reply("<think>still thinking")}}, 502, "no answer"},
        {"empty choices", {{200, json{{"choices", json::array()}}.dump()}}, 502, "no choices"},
        {"no choices member", {{200, json{{"object", "chat.completion"}}.dump()}}, 502, "no choices"},
        {"error envelope with 404",
         {{404,
           json{{"error", {{"message", "model \"m\" not found, try pulling it first"}, {"type", "api_error"}}}}
               .dump()}},
         502,
         "upstream status 404: model \"m\" not found"},
        {"error envelope with 200",
         {{200, json{{"error", {{"message", "context length exceeded"}}}}.dump()}},
         502,
         "context length exceeded"},
        {"rate limited twice",
         {{429, json{{"error", {{"message", "Rate limit reached"}}}}.dump()}},
         429,
         "Rate limit reached"},
        {"loading twice", {{503, ollama_loading}}, 502, "upstream status 503: server busy"},
        {"HTML 502 from a proxy", {{502, html502, "text/html"}}, 502, "upstream status 502: non-JSON reply"},
        {"200 that is not JSON", {{200, "OK", "text/plain"}}, 502, "not a JSON object"},
        {"500 with plain text",
         {{500, "internal failure\nstack...", "text/plain"}},
         502,
         "upstream status 500: internal failure stack..."},
    };
    // One gateway serves all the cases, so a bad reply must not upset the requests after it.
    RunningGateway gw(config());
    for (const auto &c : cases) {
        llm.script(c.script);
        const auto r = gw.post_json("/gcloud/gpt", {{"question", c.question}});
        ASSERT_TRUE(r) << c.name;
        const json j = reply_json(r);
        EXPECT_EQ(r->status, c.code) << c.name;
        EXPECT_EQ(j["code"], c.code) << c.name;
        // Asserted first, because turning a json value that is not a string into std::string
        // throws.
        ASSERT_TRUE(j["msg"].is_string()) << c.name;
        const std::string msg = j["msg"];
        // An answer must match exactly, so leftover reasoning or blank lines would fail it. An
        // error need only contain the expected part.
        if (c.code == 200)
            EXPECT_EQ(msg, c.msg_contains) << c.name;
        else
            EXPECT_NE(msg.find(c.msg_contains), std::string::npos) << c.name << ": " << msg;
        // The model's reasoning must not reach the app, not even inside an error message. The
        // scripted reasoning holds these words for that purpose.
        EXPECT_EQ(msg.find("thinking"), std::string::npos) << c.name;
        EXPECT_EQ(msg.find("thoughts"), std::string::npos) << c.name;
    }
}

TEST_F(ChatReplies, TruncatedAnswerIsMarkedInTheLog)
{
    llm.respond({200, chat_reply("partial", "length")});
    RunningGateway gw(config());
    ASSERT_TRUE(gw.post_json("/gcloud/gpt", {{"question", "q"}}));
    // Waits for the request's line before searching the log. The app is told 200 as for a whole
    // answer, so the log is where the cut shows.
    EXPECT_TRUE(gw.wait_for_log("POST /gcloud/gpt 200"));
    EXPECT_NE(gw.log_text().find("truncated"), std::string::npos);
}

TEST_F(ChatReplies, RequestIsAStreamedChatCompletion)
{
    llm.respond({200, chat_reply("ok")});
    // Without a key no Authorization header may be sent; with one it is sent as a bearer token.
    for (const std::string key : {"", "sk-abc"}) {
        Config c = config();
        c.llm_api_key = key;
        RunningGateway gw(c);
        // Blanks at both ends and an empty line in the middle would reveal any trimming or joining
        // on the way.
        const std::string question = "  Polish this:\n\nline two  ";
        ASSERT_TRUE(gw.post_json("/gcloud/gpt", {{"question", question}}));
        const Recorded req = llm.last();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.path, "/v1/chat/completions");
        EXPECT_EQ(req.header("Authorization"), key.empty() ? "" : "Bearer " + key);
        const json body = req.json_body();
        EXPECT_EQ(body["model"], "m");
        EXPECT_EQ(body["stream"], true);
        // The question goes through untouched as the only message.
        EXPECT_EQ(body["messages"], (json::array({{{"role", "user"}, {"content", question}}})));
    }
}

TEST_F(ChatReplies, LlmTranslationUsesAFixedInstructionPerTarget)
{
    llm.respond({200, chat_reply("done")});
    RunningGateway gw(config());
    // The target is a language code, but the instruction has to spell the language out for the
    // model.
    const struct
    {
        const char *target;
        const char *language;
    } cases[] = {{"zh-cn", "Simplified Chinese"}, {"en", "English"}};
    const std::string content = "  first line\nsecond line\n";
    for (const auto &c : cases) {
        const auto r = gw.post_json("/gcloud/translate", {{"content", content}, {"target", c.target}});
        ASSERT_TRUE(r);
        EXPECT_EQ(reply_json(r)["msg"]["translatedText"], "done");
        const json messages = llm.last().json_body()["messages"];
        // Asserted before the elements are used, as the checks below index both messages.
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0]["role"], "system");
        const std::string instruction = messages[0]["content"];
        EXPECT_NE(instruction.find(std::string("into ") + c.language), std::string::npos) << instruction;
        EXPECT_NE(instruction.find("output only the translation"), std::string::npos);
        EXPECT_NE(instruction.find("line breaks"), std::string::npos);
        // The text travels alone in the user message, with its blanks and line feeds intact, and
        // is kept apart from the instruction.
        EXPECT_EQ(messages[1], (json{{"role", "user"}, {"content", content}}));
    }
}

} // namespace
} // namespace ondrel::gw::test
