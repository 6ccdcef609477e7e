// Backend exchanges: the single retry and when it is allowed, the overall
// cap (also against an upstream that trickles), connection diagnostics,
// one connection per call, and proxies.

#include "support/fake_upstream.h"
#include "support/raw_socket.h"
#include "transport/backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

namespace ondrel::gw::test {
namespace {

TEST(Retry, OnlyARefusalBeforeAnyWorkIsRetriedOnce)
{
    const std::string ok = chat_reply("ok");
    const std::string err = json{{"error", {{"message", "nope"}}}}.dump();
    const struct
    {
        const char *name;
        std::vector<Canned> script;
        int code;
        size_t upstream_calls;
    } cases[] = {
        {"429 then success", {{429, err}, {200, ok}}, 200, 2},
        {"503 (loading) then success", {{503, err}, {200, ok}}, 200, 2},
        {"429 twice", {{429, err}}, 429, 2},
        {"503 twice", {{503, err}}, 502, 2},
        {"500 is not retried", {{500, err}, {200, ok}}, 502, 1},
        {"400 is not retried", {{400, err}, {200, ok}}, 502, 1},
        {"502 is not retried", {{502, "<html>bad gateway</html>", "text/html"}, {200, ok}}, 502, 1},
        {"Retry-After beyond the deadline", {Canned(429, err).header("Retry-After", "3600"), {200, ok}}, 429, 1},
        {"short Retry-After is honoured", {Canned(429, err).header("Retry-After", "0"), {200, ok}}, 200, 2},
        // A busy chat model that says when to come back is asked again while the first-byte limit leaves time.
        {"busy, then free",
         {Canned(503, err).header("Retry-After", "0"),
          Canned(429, err).header("Retry-After", "0"),
          Canned(503, err).header("Retry-After", "0"),
          {200, ok}},
         200,
         4},
        {"Retry-After beyond the first-byte limit", {Canned(503, err).header("Retry-After", "5"), {200, ok}}, 502, 1},
    };
    FakeUpstream llm;
    RunningGateway gw(chat_test_config(llm.url("/v1")));
    size_t before = 0;
    for (const auto &c : cases) {
        llm.script(c.script);
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.code) << c.name;
        EXPECT_EQ(reply_json(r)["code"], c.code) << c.name;
        EXPECT_EQ(llm.count() - before, c.upstream_calls) << c.name;
        before = llm.count();
    }
}

TEST(Retry, ConnectionFailureIsRetriedOnceAndDiagnosed)
{
    const int port = closed_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    RunningGateway gw(chat_test_config(url));
    const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_NE(reply_json(r)["msg"].get<std::string>().find(url), std::string::npos);

    size_t diagnostics = 0;
    for (const auto &line : gw.log_lines())
        if (line.find("cannot reach LLM back-end at " + url + " \xE2\x80\x94 start it or set ONDREL_LLM_URL")
            != std::string::npos)
            ++diagnostics;
    EXPECT_EQ(diagnostics, 2u) << gw.log_text(); // first try and the one retry
    EXPECT_TRUE(gw.wait_for_log("upstream=none,none"));
}

TEST(Retry, BackendComingUpBetweenTriesIsUsed)
{
    const int port = closed_port();
    std::unique_ptr<FakeUpstream> late; // outlives the gateway and its pooled connection
    std::mutex m;
    RunningGateway gw(chat_test_config("http://127.0.0.1:" + std::to_string(port) + "/v1"));
    // The first failure is logged before the retry pause: start the back-end then.
    gw.set_log_tap([&](const std::string &line) {
        std::lock_guard<std::mutex> lock(m);
        if (!late && line.find("cannot reach") != std::string::npos) {
            late = std::make_unique<FakeUpstream>(port);
            late->respond({200, chat_reply("up now")});
        }
    });
    const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r), (json{{"code", 200}, {"msg", "up now"}}));
    std::lock_guard<std::mutex> lock(m);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->count(), 1u);
}

TEST(Retry, ConnectionDroppedAfterSendingIsNotRetried)
{
    // The upstream got the request and may have started work on it.
    RawServer upstream([](int fd, const std::atomic<bool> &) { RawServer::read_request(fd); });
    RunningGateway gw(chat_test_config("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1"));
    const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(upstream.accepted(), 1);
}

TEST(Diagnostics, HttpsToAPlainHttpPortSaysWhatToChange)
{
    // A plain-HTTP server waits for a request line the TLS hello never ends.
    RawServer plain([](int fd, const std::atomic<bool> &stopping) {
        char b;
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(fd, &b, 1, 0) <= 0)
                return;
        }
    });
    Config c = chat_test_config("https://127.0.0.1:" + std::to_string(plain.port()) + "/v1");
    c.timing.connect_timeout = 300ms;
    RunningGateway gw(c);
    const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(r);
    const json reply = reply_json(r);
    EXPECT_EQ(reply["code"], 504);
    EXPECT_NE(reply["msg"].get<std::string>().find("use http://"), std::string::npos) << reply.dump();
}

TEST(Diagnostics, TheLogNamesAStatusThatArrivedEvenWhenTheReplyThenFailed)
{
    FakeUpstream libre;
    libre.respond({200, json{{"translatedText", std::string(4096, 'x')}}.dump()});
    Config c = test_config();
    c.translators = {"libretranslate"};
    c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url();
    c.max_backend_reply_bytes = 1024;
    RunningGateway gw(c);
    const auto r = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r)["code"], 502);
    ASSERT_TRUE(gw.wait_for_log("POST /gcloud/translate"));
    const auto lines = gw.log_lines();
    EXPECT_NE(lines.back().find("upstream=200"), std::string::npos) << lines.back();
}

TEST(Deadline, SilentUpstreamGives504AtTheFirstByteLimit)
{
    FakeUpstream llm;
    llm.respond(Canned::hanging());
    Config c = chat_test_config(llm.url("/v1"));
    c.timing.chat_idle = 300ms;
    c.timing.translate_idle = 300ms;
    c.timing.first_byte = 300ms; // nothing at all comes: this is the limit that ends it
    RunningGateway gw(c);
    // The test client waits 20 s; without the deadline this would fail on its time-out.
    const auto g = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    const auto t = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
    ASSERT_TRUE(g && t);
    EXPECT_EQ(reply_json(g)["code"], 504);
    EXPECT_EQ(reply_json(t)["code"], 504);
    EXPECT_EQ(g->status, 504);
    EXPECT_EQ(llm.count(), 2u); // a time-out is not retried
}

TEST(Deadline, UpstreamFallingSilentMidAnswerGives504AtTheIdleLimit)
{
    // The answer starts at once, then nothing more comes: the first-byte
    // limit is long past its use, and only the idle limit can end it.
    FakeUpstream llm;
    const std::string start = "data: {\"choices\":[{\"delta\":{\"content\":\"half\"}}]}\n\n";
    llm.respond(Canned::streamed({{0ms, start}, {60000ms, "data: [DONE]\n\n"}}));
    Config c = chat_test_config(llm.url("/v1"));
    c.timing.first_byte = 60000ms;
    c.timing.chat_idle = 300ms;
    c.timing.call_cap = 60000ms;
    RunningGateway gw(c);
    const auto g = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(g);
    EXPECT_EQ(reply_json(g)["code"], 504);
    EXPECT_EQ(llm.count(), 1u);
    EXPECT_TRUE(gw.wait_for_log("/gcloud/gpt 504")) << gw.log_text();
}

TEST(Deadline, TricklingUpstreamIsCutAtTheCallCap)
{
    // Each byte arrives well within the idle limit; only the overall cap ends
    // this exchange.
    FakeUpstream llm;
    llm.respond(Canned::trickling());
    Config c = chat_test_config(llm.url("/v1"));
    c.timing.call_cap = 400ms;
    RunningGateway gw(c);
    const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 504);
    EXPECT_EQ(reply_json(r)["msg"], "upstream did not answer in time");
}

TEST(Deadline, UpstreamTricklingItsHeadersIsCutAtTheCallCap)
{
    // No body ever starts, and each header byte counts as progress: only the
    // overall cap ends this.
    RawServer upstream([](int fd, const std::atomic<bool> &stopping) {
        RawServer::read_request(fd);
        const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: ";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        while (!stopping && ::send(fd, "a", 1, MSG_NOSIGNAL) == 1)
            std::this_thread::sleep_for(20ms);
    });
    Config c = chat_test_config("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1");
    c.timing.call_cap = 300ms;
    RunningGateway gw(c);
    const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(r); // the test client gives up after 20 s
    EXPECT_EQ(r->status, 504);
}

TEST(Deadline, ManySlowCallsDoNotBlockHealthz)
{
    FakeUpstream llm;
    llm.respond(Canned::hanging());
    Config c = chat_test_config(llm.url("/v1"));
    // No call ends before the test releases them all: a call queued behind
    // another would never reach the back-end, however slowly a busy machine
    // starts them.
    c.timing.first_byte = 600s;
    c.timing.call_cap = 600s;
    RunningGateway gw(c);
    std::vector<std::thread> callers;
    for (int i = 0; i < 12; ++i)
        callers.emplace_back([&] { gw.post_json("/gcloud/gpt", {{"question", "q"}}); });
    EXPECT_TRUE(llm.wait_for(12, 30s)) << llm.count() << " of 12 reached the back-end";
    const auto h = gw.get("/healthz");
    EXPECT_EQ(h ? h->status : -1, 200);
    llm.release();
    for (auto &t : callers)
        t.join();
}

TEST(Connections, EveryCallHasAConnectionOfItsOwn)
{
    // Never reused: a kept connection could hand one user's stray bytes to the next.
    FakeUpstream llm;
    llm.respond({200, chat_reply("ok")});
    RunningGateway gw(chat_test_config(llm.url("/v1")));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(gw.post_json("/gcloud/gpt", {{"question", "q"}}));
    const auto reqs = llm.requests();
    ASSERT_EQ(reqs.size(), 5u);
    std::set<int> ports;
    for (const auto &r : reqs)
        ports.insert(r.remote_port);
    EXPECT_EQ(ports.size(), 5u);
}

TEST(Proxy, ProxyVariablesAreHonouredExceptForLoopbackBackends)
{
    FakeUpstream proxy, llm;
    proxy.respond({200, chat_reply("via proxy")});
    llm.respond({200, chat_reply("direct")});
    // Set before any gateway thread exists; libcurl reads them per call.
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    struct Restore
    {
        ~Restore() { ::unsetenv("http_proxy"); }
    } restore;
    {
        // A name only the proxy knows: the gateway must not try to resolve it itself.
        RunningGateway gw(chat_test_config("http://llm.example.invalid/v1"));
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(reply_json(r)["msg"], "via proxy");
        ASSERT_EQ(proxy.count(), 1u);
        EXPECT_EQ(proxy.last().header("Host"), "llm.example.invalid");
    }
    {
        RunningGateway gw(chat_test_config(llm.url("/v1")));
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(reply_json(r)["msg"], "direct");
        EXPECT_EQ(proxy.count(), 1u);
    }
}

TEST(RetryAfter, DeltaSecondsOnly)
{
    EXPECT_EQ(retry_after_seconds("0"), 0);
    EXPECT_EQ(retry_after_seconds("120"), 120);
    EXPECT_EQ(retry_after_seconds(""), -1);
    EXPECT_EQ(retry_after_seconds("1.5"), -1);
    EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT"), -1);
}

} // namespace
} // namespace ondrel::gw::test
