// A Chat Completions answer read as it arrives: streamed deltas or one JSON object, where
// it ends, what is kept out of it, and the failures a stream can carry.

#include "chat/stream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::gw::test {
namespace {

std::string event(const std::string &json)
{
    return "data: " + json + "\n\n";
}

std::string delta(const std::string &content_json, const std::string &finish = "null")
{
    return event(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)"
                 + content_json + R"(},"finish_reason":)" + finish + "}]}");
}

struct Read
{
    CallResult result;
    bool stopped_early = false; // feed() said stop before the last byte
};

// Feeds `body` in reads of `chunk` bytes, as a transfer would, then finishes.
Read read(const std::string &body, size_t chunk, size_t max_bytes = 1024 * 1024)
{
    ChatStreamReader reader({"sk-secret"}, max_bytes, false);
    Read out;
    for (size_t at = 0; at < body.size(); at += chunk) {
        std::string why;
        if (!reader.feed(std::string_view(body).substr(at, chunk), &why)) {
            out.stopped_early = at + chunk < body.size();
            break;
        }
    }
    out.result = reader.finish();
    return out;
}

struct Case
{
    const char *name;
    std::string body;
    int code;
    std::string text_or_message;
    bool truncated = false;
};

TEST(ChatStream, AnswersAndFailuresAreTheSameHoweverTheBodyIsCut)
{
    const std::string reasoning = event(
        R"({"choices":[{"index":0,"delta":{"reasoning_content":"let me think"},"finish_reason":null}]})");
    const std::vector<Case> cases = {
        {"deltas joined up to [DONE]", delta(R"("Hello")") + delta(R"(", world")") + "data: [DONE]\n\n", 200,
         "Hello, world"},
        {"a finish_reason ends it without [DONE]", delta(R"("Hi")") + delta(R"("")", R"("stop")"), 200, "Hi"},
        {"reasoning beside the content is never read", reasoning + delta(R"("答案")") + "data: [DONE]\n\n", 200,
         "答案"},
        {"content given as parts",
         delta(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])") + "data: [DONE]\n\n", 200, "ab"},
        {"bookkeeping events without choices are skipped",
         delta(R"("x")") + event(R"({"choices":[],"usage":{"total_tokens":3}})") + "data: [DONE]\n\n", 200, "x"},
        {"nothing after the end counts", delta(R"("kept")") + "data: [DONE]\n\n" + delta(R"(" dropped")"), 200, "kept"},
        {"cut at the token limit is kept as partial", delta(R"("half")", R"("length")"), 200, "half", true},
        {"a stream that stops before its end", delta(R"("Hel")"), 502,
         "upstream stream ended before the answer was complete"},
        {"an error inside the stream", delta(R"("a")") + event(R"({"error":{"message":"overloaded"}})"), 502,
         "upstream error: overloaded"},
        {"an event that is not JSON", delta(R"("a")") + event("<html>"), 502,
         "upstream stream event is not a JSON object"},
        {"a body that is neither", "<html>bad gateway</html>", 502,
         "upstream reply is not a JSON object or an event stream"},
        {"only reasoning, no answer", reasoning + delta(R"("")", R"("stop")"), 502,
         "upstream returned no answer text (finish_reason stop)"},
        {"one JSON object from a server that ignores stream",
         R"(  {"choices":[{"index":0,"message":{"role":"assistant","content":"whole"},"finish_reason":"stop"}]})", 200,
         "whole"},
        {"an error envelope with status 200", R"({"error":{"message":"bad key sk-secret"}})", 502,
         "upstream error: bad key ***"},
    };
    for (const Case &c : cases)
        for (size_t chunk : {size_t(1), size_t(7), c.body.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            const CallResult r = read(c.body, chunk).result;
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(c.code == 200 ? r.text : r.message, c.text_or_message);
            EXPECT_EQ(r.truncated, c.truncated);
        }
}

TEST(ChatStream, TheTransferStopsAtTheEndOfTheAnswer)
{
    // The server may hold the connection open after [DONE] or the finish_reason; the
    // answer is complete without waiting for it to close.
    for (const std::string &end : {std::string("data: [DONE]\n\n"), delta(R"("")", R"("stop")")}) {
        const Read r = read(delta(R"("done")") + end + ": keep-alive\n\n" + delta(R"("late")"), 4);
        EXPECT_TRUE(r.stopped_early);
        EXPECT_EQ(r.result.code, 200);
        EXPECT_EQ(r.result.text, "done");
    }
}

TEST(ChatStream, AnAnswerOverTheBoundFails)
{
    // 1 MiB kept at most: the deltas, one event or the whole JSON body.
    const size_t max = 1024 * 1024;
    std::string deltas;
    for (int i = 0; i < 20; ++i)
        deltas += delta("\"" + std::string(60 * 1024, 'x') + "\"");
    const std::string json_body = R"({"choices":[{"message":{"content":")" + std::string(max, 'y') + R"("}}]})";
    for (const std::string *body : std::initializer_list<const std::string *>{&deltas, &json_body}) {
        const Read r = read(*body, 64 * 1024, max);
        // The deltas pass the bound two events before their end; the JSON body only with its last read.
        EXPECT_EQ(r.stopped_early, body == &deltas);
        EXPECT_EQ(r.result.code, 502);
        EXPECT_EQ(r.result.message, "upstream answer larger than 1 MiB");
    }
}

} // namespace
} // namespace ondrel::gw::test
