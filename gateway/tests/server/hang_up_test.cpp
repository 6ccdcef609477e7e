// The app hanging up while its connection is set aside or its reply
// streams: the back-end call ends at once and the log says "client left";
// an app that only half-closed after its request still gets its answer.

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

TEST(HangUp, AppHangingUpEndsTheBackendCall)
{
    const struct
    {
        const char *name;
        bool after_commit; // hang up once the streamed head arrived, else while the call waits
        bool half_closed;  // the app ended its side first, so only a reset tells it left
    } cases[] = {
        {"while the answer is awaited", false, false},
        {"while the reply streams", true, false},
        {"after half-closing, while the reply streams", true, true},
    };
    for (const auto &c : cases) {
        FakeUpstream llm;
        // A minute of steady writing, unless the call is ended.
        llm.respond(Canned::streamed(std::vector<Piece>(2400, Piece{25ms, sse_delta({{"content", "w"}})})));
        RunningGateway gw(stream_config(llm.url("/v1")));
        {
            RawClient app(gw.port());
            app.post("/gcloud/gpt", R"({"question":"q"})");
            ASSERT_TRUE(llm.wait_for(1)) << c.name;
            if (c.half_closed)
                app.half_close();
            if (c.after_commit) {
                const std::string head = app.read_until("\r\n\r\n");
                ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << head;
            }
        } // hangs up
        EXPECT_TRUE(llm.wait_for_abandoned(1)) << c.name;
        ASSERT_TRUE(gw.wait_for_log("client left")) << c.name << "\n" << gw.log_text();
        size_t lines = 0;
        for (const auto &l : gw.log_lines())
            lines += l.find("/gcloud/gpt") != std::string::npos;
        EXPECT_EQ(lines, 1u) << gw.log_text();
    }
}

TEST(HangUp, AppThatHalfClosesAfterItsRequestStillGetsItsAnswer)
{
    // A client may end its side once the request is out and read on: its
    // input ends as a hang-up's would, but it is no hang-up.
    const struct
    {
        const char *name;
        std::chrono::milliseconds first; // the back-end's first bytes
        bool after_call;                 // half-close once the back-end has the call
        bool after_head;                 // half-close once the streamed head arrived
    } cases[] = {
        {"answer at once", 0ms, false, false},
        {"answer after the commit time", 450ms, false, false},
        {"half-closed while the answer is awaited", 450ms, true, false},
        {"half-closed while the reply streams", 450ms, false, true},
    };
    for (const auto &c : cases) {
        FakeUpstream llm;
        llm.respond(Canned::streamed(concat({{c.first, ": thinking\n\n"}}, sse_answer("a whole answer", 4, 20ms))));
        RunningGateway gw(stream_config(llm.url("/v1")));
        RawClient app(gw.port());
        app.post("/gcloud/gpt", R"({"question":"q"})");
        if (c.after_call) {
            ASSERT_TRUE(llm.wait_for(1)) << c.name;
        }
        if (c.after_head) {
            ASSERT_EQ(app.read_until("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u) << c.name;
        }
        app.half_close();
        EXPECT_TRUE(app.wait_closed(10s)) << c.name;
        EXPECT_NE(app.received().find(R"({"code":200,"msg":"a whole answer"})"), std::string::npos)
            << c.name << ": " << app.received();
        EXPECT_EQ(llm.abandoned(), 0u) << c.name;
        EXPECT_TRUE(gw.wait_for_log("POST /gcloud/gpt 200")) << c.name << "\n" << gw.log_text();
    }
}

} // namespace
} // namespace ondrel::gw::test
