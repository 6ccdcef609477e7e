// Long answers: chat calls streamed from the back-end, replies kept alive with
// spaces once they take longer than a moment, idle and overall limits. Time
// is shrunk: "minutes" of generation take a second or two here.

#include "support/fake_upstream.h"
#include "support/raw_socket.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

Config stream_config(const std::string &url)
{
    Config c = chat_test_config(url);
    c.timing.commit_after = 300ms;
    c.timing.keepalive_interval = 100ms;
    c.timing.chat_idle = 600ms;
    c.timing.translate_idle = 600ms;
    c.timing.call_cap = 20s;
    c.max_backend_reply_bytes = 1024 * 1024; // small, so that crossing it takes little data
    return c;
}

std::vector<Piece> concat(std::vector<Piece> a, const std::vector<Piece> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "The quick brown fox" style text of n characters, mixed scripts.
std::string long_text(size_t n)
{
    const std::string words[] = {"流式", "answer ", "&amp; ", "<b> ", "段落。\n", "text "};
    std::string out;
    for (size_t i = 0; out.size() < n; ++i)
        out += words[i % 6];
    return out;
}

// Splits every piece's bytes into writes of at most `size` bytes, the first
// keeping the piece's delay.
std::vector<Piece> split_writes(const std::vector<Piece> &pieces, size_t size)
{
    std::vector<Piece> out;
    for (const Piece &p : pieces)
        for (size_t i = 0; i < p.bytes.size(); i += size)
            out.push_back({i == 0 ? p.delay : 0ms, p.bytes.substr(i, size)});
    return out;
}

std::string crlf(std::string s)
{
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

struct StreamCase
{
    const char *name;
    Canned reply;
    int http_status; // 200 once the reply was committed to a stream
    int code;        // what the app reads
    std::string msg; // the answer (code 200) or a part of the reason
};

// A gateway that never commits: every reply is whole before it would.
Config quick_config(const std::string &url)
{
    Config c = stream_config(url);
    c.timing.commit_after = 60s;
    return c;
}

TEST(Streaming, BackendBehavioursReachTheAppAsTheRightAnswer)
{
    // Rows that go wrong after the reply was committed do so 800 ms into it: well
    // after the commit (300 ms) and well within the idle limit, which is longer
    // here, so that a busy machine cannot move either past the other.
    Config config = stream_config("");
    config.timing.chat_idle = 1500ms;
    const std::string text = long_text(800);
    const std::vector<Piece> slow_answer = sse_answer(text, 4, 25ms); // ~4 s, far past the idle limit
    std::vector<Piece> reasoning;
    for (int i = 0; i < 40; ++i) // ~1 s of thinking before the first word
        reasoning.push_back({25ms, sse_delta({{"reasoning_content", "hmm "}, {"content", nullptr}})});
    const std::vector<Piece> split_think = {
        {0ms, sse_delta({{"content", "<thi"}})},
        {0ms, sse_delta({{"content", "nk>plan</th"}})},
        {0ms, sse_delta({{"content", "ink>\n\nans"}})},
        {0ms, sse_delta({{"content", "wer"}})},
        {0ms, sse_finish() + kSseDone},
    };
    std::vector<Piece> comments;
    for (int i = 0; i < 8; ++i) // keep-alive comments only: still progress
        comments.push_back({100ms, ": keep-alive\n\n"});
    comments.push_back({0ms, sse_delta({{"content", "after pings"}}) + sse_finish() + kSseDone});
    const std::vector<Piece> mid_error = {
        {0ms, sse_delta({{"content", "par"}})},
        {800ms, "data: {\"error\":{\"message\":\"model overloaded\",\"type\":\"server_error\"}}\n\n"},
    };
    // The answer is whole, but the back-end keeps the connection open (and alive).
    std::vector<Piece> held_open = {{0ms, sse_delta({{"content", "whole"}}) + sse_finish() + kSseDone}};
    for (int i = 0; i < 8; ++i)
        held_open.push_back({100ms, ": ping\n\n"});
    held_open.push_back({30s, ": ping\n\n"});
    // A fast reasoning model: more than the reply bound of reasoning in small
    // events, then a short answer.
    std::vector<Piece> long_reasoning(
        160, Piece{0ms, sse_delta({{"reasoning_content", std::string(8192, 'r')}, {"content", nullptr}})});
    const std::vector<Piece> goes_silent = {{0ms, sse_delta({{"content", "start"}})},
                                            {800ms, sse_delta({{"content", " more"}})},
                                            {30s, sse_finish() + kSseDone}};

    const StreamCase cases[] = {
        {"paced answer outlasting the idle limit", Canned::streamed(slow_answer), 200, 200, text},
        {"reasoning first, then the answer", Canned::streamed(concat(reasoning, sse_answer("answer", 3, 10ms))), 200,
         200, "answer"},
        {"<think> tags split across events", Canned::streamed(split_think), 200, 200, "answer"},
        {"events split across writes, CRLF line ends",
         Canned::streamed(split_writes({{0ms, crlf(sse_delta({{"content", "拆分"}}) + sse_finish() + kSseDone)}}, 7)),
         200, 200, "拆分"},
        {"comments between events", Canned::streamed(comments), 200, 200, "after pings"},
        {"connection held open after [DONE]", Canned::streamed(held_open), 200, 200, "whole"},
        {"reasoning beyond the reply bound", Canned::streamed(concat(long_reasoning, sse_answer("short", 5, 0ms))), 200,
         200, "short"},
        {"JSON object to a streamed request", Canned(200, chat_reply("whole")), 200, 200, "whole"},
        {"finish_reason without [DONE]", Canned::streamed({{0ms, sse_delta({{"content", "ok"}}) + sse_finish()}}), 200,
         200, "ok"},
        {"cut at the token limit", Canned::streamed({{0ms, sse_delta({{"content", "part"}}) + sse_finish("length")}}),
         200, 200, "part"},
        {"error event mid-answer", Canned::streamed(mid_error), 200, 502, "model overloaded"},
        {"silent mid-answer", Canned::streamed(goes_silent), 200, 504, "did not answer in time"},
        {"connection dropped mid-stream",
         Canned::streamed({{0ms, sse_delta({{"content", "never"}})}, {800ms, sse_delta({{"content", " ends"}})}},
                          false),
         200, 502, "closed before the reply was complete"},
        {"clean end without an end marker", Canned::streamed({{0ms, sse_delta({{"content", "half"}})}}), 502, 502,
         "ended before the answer was complete"},
        {"reasoning only", Canned::streamed(concat(reasoning, {{0ms, sse_finish("length") + kSseDone}})), 200, 502,
         "no answer text"},
    };
    FakeUpstream llm;
    config.llm_url = llm.url("/v1");
    RunningGateway gw(config);
    // Rows whose reply must not be committed go to a gateway that never commits:
    // whole at once is no race against the commit on a loaded machine.
    RunningGateway quick(quick_config(llm.url("/v1")));
    for (const auto &c : cases) {
        llm.respond(c.reply);
        const auto r = (c.http_status == 200 ? gw : quick).post_json("/gcloud/gpt", {{"question", "q"}});
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.http_status) << c.name;
        const json j = reply_json(r);
        EXPECT_EQ(j["code"], c.code) << c.name << ": " << r->body;
        ASSERT_TRUE(j["msg"].is_string()) << c.name;
        const std::string msg = j["msg"];
        if (c.code == 200) {
            // "&" travels as "&amp;" so the app's reference decoding gives back the text.
            std::string expected;
            for (char ch : c.msg)
                expected += ch == '&' ? std::string("&amp;") : std::string(1, ch);
            EXPECT_EQ(msg, expected) << c.name;
        } else {
            EXPECT_NE(msg.find(c.msg), std::string::npos) << c.name << ": " << msg;
        }
        EXPECT_EQ(msg.find("hmm"), std::string::npos) << c.name;
        EXPECT_EQ(msg.find("plan"), std::string::npos) << c.name;
    }
}

TEST(Streaming, QuickAnswersKeepTheirStatusAndExactBody)
{
    FakeUpstream llm;
    RunningGateway gw(quick_config(llm.url("/v1")));
    const struct
    {
        const char *name;
        Canned reply;
        int status;
    } cases[] = {
        {"streamed answer", Canned::streamed(sse_answer("fast", 2, 0ms)), 200},
        {"rate limited", Canned(429, R"({"error":{"message":"slow down"}})"), 429},
        {"back-end error", Canned(500, R"({"error":{"message":"boom"}})"), 502},
    };
    for (const auto &c : cases) {
        llm.respond(c.reply);
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(reply_json(r)["code"], c.status) << c.name;
        // Not committed to a stream: a sized body that starts with the object.
        EXPECT_FALSE(r->body.empty()) << c.name;
        EXPECT_EQ(r->body.front(), '{') << c.name;
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size())) << c.name;
    }
}

TEST(Streaming, KeepAliveSpacesFollowProgressOnly)
{
    // Busy back-end: spaces at the keep-alive pace while it writes.
    FakeUpstream busy;
    busy.respond(Canned::streamed(sse_answer(long_text(100), 2, 25ms)));
    RunningGateway gw_busy(stream_config(busy.url("/v1")));
    const auto r = gw_busy.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(r);
    const size_t spaces = r->body.find('{');
    ASSERT_NE(spaces, std::string::npos);
    EXPECT_EQ(r->body.find_first_not_of(' '), spaces);
    EXPECT_GE(spaces, 3u) << "one space on committing, then one per tick of progress";
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");

    // A back-end silent after its first bytes: the space sent on committing,
    // then nothing until the idle limit answers with the error object. The
    // limit is far enough past the commit that a busy machine keeps their order.
    FakeUpstream silent;
    silent.respond(Canned::streamed({{0ms, ": warming up\n\n"}, {60s, kSseDone}}));
    Config silent_config = stream_config(silent.url("/v1"));
    silent_config.timing.translate_idle = 2s;
    RunningGateway gw_silent(silent_config);
    const auto s = gw_silent.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 200);
    ASSERT_GE(s->body.size(), 2u);
    EXPECT_EQ(s->body.substr(0, 2), " {");
    EXPECT_EQ(reply_json(s), (json{{"code", 504}, {"msg", "upstream did not answer in time"}}));
    EXPECT_TRUE(gw_silent.wait_for_log("POST /gcloud/translate 504"));
    EXPECT_NE(gw_silent.log_text().find(" streamed"), std::string::npos);
}

TEST(Streaming, OverallCapEndsAnEndlessAnswer)
{
    FakeUpstream llm;
    std::vector<Piece> endless(2000, Piece{25ms, sse_delta({{"content", "more "}})});
    llm.respond(Canned::streamed(endless));
    Config c = stream_config(llm.url("/v1"));
    c.timing.call_cap = 1s;
    RunningGateway gw(c);
    const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r), (json{{"code", 504}, {"msg", "upstream did not answer in time"}}));
    EXPECT_TRUE(llm.wait_for_abandoned(1)); // the back-end sees the call end
}

TEST(Streaming, ManyLongCallsAtOnceNeitherWaitForEachOtherNorBlockHealthz)
{
    constexpr int kCalls = 64;
    FakeUpstream llm(0, kCalls + 8);
    // No answer starts before every call has reached the model: a call queued
    // behind another would keep the last ones from ever arriving, however
    // slowly a busy machine starts them all.
    ChatPace pace;
    pace.slots = kCalls;
    pace.gather = kCalls;
    pace.chars_per_second = 50; // ~1.2 s each once they start
    pace.chars_per_event = 2;
    const std::string text = long_text(60);
    pace.answer = [text](const std::string &) { return text; };
    llm.pace_chat(pace);
    Config c = stream_config(llm.url("/v1"));
    // Neither the wait for the last call nor a machine busy with 64 streams is a
    // silent back-end here.
    c.timing.first_byte = pace.gather_for + 10s;
    c.timing.call_cap = pace.gather_for + 10s;
    c.timing.chat_idle = 10s;
    RunningGateway gw(c);
    std::vector<std::thread> callers;
    std::atomic<int> whole{0};
    for (int i = 0; i < kCalls; ++i)
        callers.emplace_back([&] {
            const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
            if (r && reply_json(r)["code"] == 200)
                ++whole;
        });
    EXPECT_TRUE(llm.wait_for(kCalls, pace.gather_for - 5s));
    const auto h = gw.get("/healthz");
    EXPECT_EQ(h ? h->status : -1, 200);
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(whole.load(), kCalls);
}

} // namespace
} // namespace ondrel::gw::test
