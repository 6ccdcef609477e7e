// The gateway under hostile input: oversized and malformed requests, slow and
// idle clients, misbehaving back-ends, token forms and what reaches the log.
// Requests framed to smuggle another have tests of their own (framing_test.cpp).
// Each case is named by what it attacks. Where memory is the point, the real
// executable runs as a child and its peak resident memory is read.

#include "support/child_process.h"
#include "support/fake_upstream.h"
#include "support/raw_socket.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

namespace ondrel::gw::test {
namespace {

// Calls that reached the model (the start-up probe asks for /models only).
size_t chat_calls(const FakeUpstream &llm)
{
    size_t n = 0;
    for (const auto &r : llm.requests())
        n += r.path == "/v1/chat/completions";
    return n;
}

std::string status_line(const std::string &reply)
{
    return reply.substr(0, reply.find("\r\n"));
}

// ---------------------------------------------------------------- requests

struct RequestCase
{
    const char *attack;
    std::string bytes;   // sent as is on a fresh connection
    const char *status;  // expected status line prefix, e.g. "HTTP/1.1 413"
    bool closes = false; // the connection is closed after the reply, nothing after it is read
};

// A gateway that wants the client token "tok-123456".
Config token_config(const FakeUpstream &llm)
{
    Config c = chat_test_config(llm.url("/v1"));
    c.service_token = "tok-123456";
    return c;
}

TEST(HostileRequests, AreRefusedWithTheRightStatusAndNeverReachTheBackend)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("ok")});
    RunningGateway gw(token_config(llm));
    const std::string auth = "Authorization: Bearer tok-123456\r\n";
    const std::string ok_body = R"({"question":"q"})";
    auto post_to = [&](const std::string &path, const std::string &headers, const std::string &body) {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Length: " + std::to_string(body.size())
            + "\r\n\r\n" + body;
    };
    auto post = [&](const std::string &headers, const std::string &body) {
        return post_to("/gcloud/gpt", headers, body);
    };
    // A request hidden in a body, for a proxy in front that frames it otherwise.
    const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string gpt_head = "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\n" + auth;
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    // More than the server reads and drops of a body over its bound.
    std::string chunks_20_mib;
    for (int i = 0; i < 20; ++i)
        chunks_20_mib += "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";

    const RequestCase cases[] = {
        {"request line of 1 MiB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
        {"100,000 header lines",
         "GET /healthz HTTP/1.1\r\nHost: x\r\n" +
             [] {
                 std::string h;
                 for (int i = 0; i < 100000; ++i)
                     h += "X-A: b\r\n";
                 return h;
             }()
             + "\r\n",
         "HTTP/1.1 431"},
        {"declared 1 GiB body expecting 100-continue",
         "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\n" + auth
             + "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 1073741824\r\n\r\n",
         "HTTP/1.1 413"},
        {"compressed body to an unknown path without token",
         "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 1048576\r\n\r\n",
         "HTTP/1.1 404"},
        {"compressed body without token",
         "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n"
         "Content-Length: 1048576\r\n\r\n",
         "HTTP/1.1 401"},
        {"JSON followed by NUL and garbage",
         post(auth + "Content-Type: application/json\r\n", ok_body + std::string(1, '\0') + "garbage"), "HTTP/1.1 400"},
        {"JSON followed by a second object", post(auth, ok_body + ok_body), "HTTP/1.1 400"},
        {"JSON nested 100,000 deep", post(auth, deep), "HTTP/1.1 400"},
        {"JSON of 200,000 empty lists beside the question",
         post(
             auth,
             R"({"question":"q","x":[)" +
                 [] {
                     std::string lists = "[]";
                     for (int i = 1; i < 200000; ++i)
                         lists += ",[]";
                     return lists;
                 }()
                 + "]}"),
         "HTTP/1.1 400"},
        {"multipart form",
         post(auth + "Content-Type: multipart/form-data; boundary=x\r\n",
              "--x\r\nContent-Disposition: form-data; name=\"question\"\r\n\r\nq\r\n--x--\r\n"),
         "HTTP/1.1 400"},
        {"url-encoded form", post(auth + "Content-Type: application/x-www-form-urlencoded\r\n", "question=q"),
         "HTTP/1.1 400"},
        {"token percent-encoded", post("Authorization: Bearer tok%2D123456\r\n", ok_body), "HTTP/1.1 401"},
        {"token prefix only", post("Authorization: Bearer tok-12345\r\n", ok_body), "HTTP/1.1 401"},
        {"chunk data without its CRLF",
         "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
         "HTTP/1.1 400"},
        {"question far over the app's limit", post(auth, json{{"question", std::string(20000, 'q')}}.dump()),
         "HTTP/1.1 413"},
        {"content far over the app's limit",
         post_to("/gcloud/translate", auth, json{{"content", std::string(60000, 'c')}, {"target", "en"}}.dump()),
         "HTTP/1.1 413"},
        {"chunk lines ended by a bare LF", gpt_head + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n" + smuggled,
         "HTTP/1.1 400", true},
        {"chunked body far over the bound",
         gpt_head + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks_20_mib
             + "0\r\n\r\n",
         "HTTP/1.1 413", true},
        {"HEAD of /healthz", "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
        {"absolute-form target", "GET http://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
    };
    for (const auto &k : cases) {
        RawClient client(gw.port());
        client.send(k.bytes);
        const std::string reply = client.read_until("\r\n\r\n");
        EXPECT_EQ(status_line(reply).rfind(k.status, 0), 0u) << k.attack << ": " << status_line(reply);
        EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << k.attack;
        if (k.closes) {
            EXPECT_TRUE(client.wait_closed(30s)) << k.attack;
            EXPECT_EQ(client.received().find("HTTP/1.1", 1), std::string::npos)
                << k.attack << ": " << client.received();
        }
    }
    EXPECT_EQ(llm.count(), 0u);
}

TEST(HostileRequests, RangeIsIgnoredAndTheReplyIsWhole)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("a whole answer")});
    RunningGateway gw(chat_test_config(llm.url("/v1")));
    RawClient client(gw.port());
    client.post("/gcloud/gpt", R"({"question":"q"})", "Range: bytes=0-4\r\n");
    const std::string reply = client.read_until("answer\"}");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find(R"({"code":200,"msg":"a whole answer"})"), std::string::npos) << reply;
}

// The child's peak memory once it served an ordinary request, so that the
// baseline includes one.
long served_baseline(const ChildProcess &gw, int port)
{
    RawClient warm(port);
    warm.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    warm.read_until("\"msg\":\"ok\"");
    return gw.peak_rss_kib();
}

TEST(HostileRequests, MemoryStaysNearItsBaselineWhateverTheRequest)
{
    FakeUpstream llm;
    // The call under way may finish for a second (the drain); clients that
    // trickle or idle get no time of their own.
    ChildProcess gw(
        ONDREL_GATEWAY_EXE, {},
        {"ONDREL_GATEWAY_LISTEN=127.0.0.1:0", "ONDREL_LLM_URL=" + llm.url("/v1"), "ONDREL_DRAIN_SECONDS=1"});
    const int port = std::stoi(gw.first_line());
    ASSERT_GT(port, 0);
    const long baseline = served_baseline(gw, port);
    ASSERT_GT(baseline, 0);

    const std::string chunk(1 << 20, 'a');
    const struct
    {
        const char *attack;
        std::string head;
        size_t body_mib; // streamed after the head, as long as the gateway reads
    } cases[] = {
        {"256 MiB request line", "GET /", 256},
        {"header line without end", "GET /healthz HTTP/1.1\r\nX-Long: ", 256},
        {"chunked body without end",
         "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
         64},
        {"declared 1 GiB body sent anyway",
         "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
         256},
        {"gzip body to an unknown path",
         "POST /x HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 268435456\r\n\r\n", 256},
    };
    for (const auto &k : cases) {
        RawClient client(port);
        client.send(k.head);
        const bool chunked = k.head.find("chunked") != std::string::npos;
        for (size_t i = 0; i < k.body_mib; ++i) {
            const std::string piece = chunked ? "100000\r\n" + chunk + "\r\n" : chunk;
            if (!client.send(piece))
                break; // refused and closed: what we want
        }
        client.wait_closed(5s);
        EXPECT_LT(gw.peak_rss_kib() - baseline, 8 * 1024) << k.attack;
        EXPECT_EQ(chat_calls(llm), 0u) << k.attack << "\n" << client.received().substr(0, 300);
    }
    EXPECT_EQ(gw.finish(SIGTERM), 0);
}

// ---------------------------------------------------------------- slow clients

TEST(SlowClients, CannotStarveHealthzOrRealRequests)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("served")});
    Config c = chat_test_config(llm.url("/v1"));
    c.timing.head_deadline = 800ms;
    c.timing.body_deadline = 800ms;
    // Only the deadlines can close the slow ones within the test's wait.
    c.timing.client_timeout = 600s;
    RunningGateway gw(c);

    std::vector<std::unique_ptr<RawClient>> idle, trickling, slow_body;
    for (int i = 0; i < 300; ++i)
        idle.push_back(std::make_unique<RawClient>(gw.port()));
    for (int i = 0; i < 100; ++i) {
        trickling.push_back(std::make_unique<RawClient>(gw.port()));
        trickling.back()->send("GET /healthz HTTP/1.1\r\nX-Slow: ");
    }
    for (int i = 0; i < 100; ++i) {
        slow_body.push_back(std::make_unique<RawClient>(gw.port()));
        slow_body.back()->send("POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"q");
    }
    // A byte now and then keeps an idle time-out from ever firing.
    for (auto &t : trickling)
        t->send("a");

    const auto h = gw.get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    const auto g = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(g);
    EXPECT_EQ(reply_json(g)["msg"], "served");

    // Past their deadlines the slow ones are closed, bytes or not.
    for (auto *group : {&trickling, &slow_body})
        for (auto &t : *group) {
            t->send("b");
            EXPECT_TRUE(t->wait_closed(30s));
        }
}

// Head and body deadlines and the idle time-out far longer than any test.
Config far_deadlines(const FakeUpstream &llm)
{
    Config c = token_config(llm);
    c.timing.head_deadline = 600s;
    c.timing.body_deadline = 600s;
    c.timing.client_timeout = 600s;
    return c;
}

TEST(SlowClients, NoTimerOutlivesItsRequest)
{
    // Head and body deadlines are set for every request, refused ones
    // included; each must go with its request, not wait until it fires
    // (the deadlines here are far longer than the test).
    FakeUpstream llm;
    llm.respond({200, chat_reply("served")});
    RunningGateway gw(far_deadlines(llm));
    ASSERT_TRUE(gw.get("/healthz"));
    const auto settled = [&gw](size_t at_most) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (gw.timers() > at_most && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms); // polling a condition
        return gw.timers();
    };
    const size_t baseline = gw.timers();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(gw.post_json("/gcloud/gpt", {{"question", "q"}}));                                           // 401
        ASSERT_TRUE(gw.post_json("/gcloud/gpt", {{"question", "q"}}, {{"Authorization", "Bearer tok-123456"}})); // 200
        ASSERT_TRUE(gw.get("/nowhere"));                                                                         // 404
        RawClient half(gw.port());
        half.send("POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
    }
    EXPECT_LE(settled(baseline), baseline);
}

TEST(SlowClients, AClientThatLeavesMidRequestIsLetGoWithoutWaitingForItsDeadline)
{
    // Its last bytes and its end arrive together; nothing more can come, so
    // its connection goes long before the deadlines (here far off).
    FakeUpstream llm;
    llm.respond({200, chat_reply("served")});
    RunningGateway gw(far_deadlines(llm));
    ASSERT_TRUE(gw.get("/healthz"));
    const auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto baseline = open_descriptors();
    const struct
    {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"head cut short", "GET /healthz HTTP/1.1\r\nHo"},
        {"body cut short",
         "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-123456\r\n"
         "Content-Length: 100\r\n\r\n{\"q"},
        {"refused request, body cut short", "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"},
    };
    for (const auto &k : cases) {
        for (int i = 0; i < 10; ++i) {
            RawClient client(gw.port());
            client.send(k.bytes);
        } // each leaves at once
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (open_descriptors() > baseline && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_LE(open_descriptors(), baseline) << k.name;
    }
    EXPECT_EQ(chat_calls(llm), 0u);
}

TEST(SlowClients, ConnectionsOverTheCapAreRefusedAtOnce)
{
    Config c = chat_test_config("");
    c.llm_url.clear();
    c.max_connections_per_client = 8;
    // A connection let in would stay open far longer than the test waits.
    c.timing.client_timeout = 600s;
    c.timing.head_deadline = 600s;
    RunningGateway gw(c);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(std::make_unique<RawClient>(gw.port()));
    RawClient extra(gw.port()); // the kernel accepts it; the gateway closes it
    EXPECT_TRUE(extra.wait_closed(30s));
    held.pop_back();
    // The freed place is taken again once the gateway has seen the close; until
    // then each try is refused at once.
    bool served = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!served && std::chrono::steady_clock::now() < until) {
        RawClient later(gw.port());
        later.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        served = later.read_until("\"msg\":\"ok\"").find("\"msg\":\"ok\"") != std::string::npos;
        if (!served)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
}

TEST(SlowClients, SigtermEndsTheGatewayWhateverClientsDo)
{
    FakeUpstream llm;
    llm.respond(Canned::hanging());
    // The call under way may finish for a second (the drain); clients that
    // trickle or idle get no time of their own.
    ChildProcess gw(
        ONDREL_GATEWAY_EXE, {},
        {"ONDREL_GATEWAY_LISTEN=127.0.0.1:0", "ONDREL_LLM_URL=" + llm.url("/v1"), "ONDREL_DRAIN_SECONDS=1"});
    const int port = std::stoi(gw.first_line());
    RawClient trickler(port), waiting(port), idle(port);
    trickler.send("GET /healthz HTTP/1.1\r\nX-Slow: a");
    waiting.post("/gcloud/gpt", R"({"question":"q"})");
    ASSERT_TRUE(llm.wait_for(1));
    EXPECT_EQ(gw.finish(SIGTERM, 5s), 0);
}

// ---------------------------------------------------------------- back-ends

TEST(HostileBackends, CannotCrashTheGatewayOrMixUpUsers)
{
    const std::string deep = std::string(140000, '[') + std::string(140000, ']');
    const std::string deep_object = [] {
        std::string s;
        for (int i = 0; i < 140000; ++i)
            s += "{\"a\":";
        s += "1";
        s += std::string(140000, '}');
        return s;
    }();
    FakeUpstream llm;
    llm.script({{200, deep},
                {500, deep_object},
                Canned::streamed({{0ms, "data: " + deep + "\n\n"}}),
                {200, chat_reply("still here")}});
    RunningGateway gw(chat_test_config(llm.url("/v1")));
    for (int expected : {502, 502, 502}) {
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(reply_json(r)["code"], expected);
    }
    const auto ok = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(reply_json(ok)["msg"], "still here");
}

TEST(HostileBackends, LargeAnswersCostBoundedMemoryWhichIsGivenBack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory on purpose";
#endif
    // Two million empty objects beside the answer: 6 MB on the wire, some
    // 200 MiB once parsed.
    std::string many = R"({"choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
                       R"("x":[{})";
    for (int i = 1; i < 2000000; ++i)
        many += ",{}";
    many += "]}";
    // 1 MiB of "&", sent as 5 MiB.
    const std::string long_answer = chat_reply(std::string(1 << 20, '&'));
    FakeUpstream llm;
    llm.models({200, R"({"data":[]})"});
    llm.script({{200, many}, {200, long_answer}});
    // Replies still owed to readers that left may finish for a second (the drain).
    ChildProcess gw(
        ONDREL_GATEWAY_EXE, {},
        {"ONDREL_GATEWAY_LISTEN=127.0.0.1:0", "ONDREL_LLM_URL=" + llm.url("/v1"), "ONDREL_DRAIN_SECONDS=1"});
    const int port = std::stoi(gw.first_line());
    ASSERT_GT(port, 0);
    const long baseline = served_baseline(gw, port);
    ASSERT_GT(baseline, 0);
    {
        RawClient client(port);
        client.post("/gcloud/gpt", R"({"question":"q"})");
        EXPECT_EQ(status_line(client.read_until("\r\n\r\n")), "HTTP/1.1 502 Bad Gateway");
    }
    EXPECT_LT(gw.peak_rss_kib() - baseline, 32 * 1024) << "a reply of many small items";

    const std::string request = R"({"content":"and","target":"en"})";
    {
        RawClient first(port); // the answer is cached from here on
        first.post("/gcloud/translate", request);
        EXPECT_NE(first.read_until("\"}}", 30s).find("\"}}"), std::string::npos);
    }
    // Readers that take the reply from the cache and do not read it: it is
    // held for them while they stay, and given back when they leave.
    {
        std::vector<std::unique_ptr<RawClient>> slow;
        for (int i = 0; i < 50; ++i) {
            slow.push_back(std::make_unique<RawClient>(port, 4096));
            slow.back()->post("/gcloud/translate", request);
        }
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (gw.rss_kib() < baseline + 100 * 1024 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
    }
    // On a busy machine the gateway takes many seconds to let all the readers go.
    long after = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((after = gw.rss_kib()) > baseline + 32 * 1024 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_LT(after - baseline, 32 * 1024) << "after the slow readers left";
    EXPECT_EQ(gw.finish(SIGTERM), 0);
}

TEST(HostileBackends, DeepJsonToTheStartupProbeIsHarmless)
{
    FakeUpstream llm;
    llm.respond({200, R"({"data":)" + std::string(140000, '[') + std::string(140000, ']') + "}"});
    Config c = chat_test_config(llm.url("/v1"));
    c.startup_check = true;
    RunningGateway gw(c);
    EXPECT_TRUE(gw.wait_for_log("LLM back-end at"));
    const auto h = gw.get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
}

std::string http_reply(const std::string &content)
{
    const std::string body = chat_reply(content);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
}

TEST(HostileBackends, ReusedConnectionsNeverHandOneUsersBytesToAnother)
{
    enum class Stray { ExtraResponse, IdleTimeout408, Answer408 };
    const struct
    {
        const char *attack;
        Stray stray;
    } cases[] = {
        {"an extra response after the real one", Stray::ExtraResponse},
        {"408 sent on the idle connection before closing it", Stray::IdleTimeout408},
        {"408 as the answer to the next request on the kept connection", Stray::Answer408},
    };
    const std::string timeout408 = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    for (const auto &k : cases) {
        std::atomic<int> served{0};
        std::promise<void> stray_sent;
        RawServer upstream([&](int fd, const std::atomic<bool> &stopping) {
            // Keep-alive: answer requests on this connection until it closes.
            for (int on_this_connection = 1; !stopping; ++on_this_connection) {
                const std::string req = RawServer::read_request(fd);
                if (req.empty())
                    return;
                if (k.stray == Stray::Answer408 && on_this_connection == 2) {
                    RawServer::send_all(fd, timeout408);
                    return;
                }
                const int n = ++served;
                RawServer::send_all(fd, http_reply("answer " + std::to_string(n)));
                if (n != 1)
                    continue;
                if (k.stray == Stray::ExtraResponse)
                    RawServer::send_all(fd, http_reply("someone else's answer"));
                if (k.stray == Stray::IdleTimeout408)
                    RawServer::send_all(fd, timeout408);
                stray_sent.set_value();
                if (k.stray == Stray::IdleTimeout408)
                    return; // and close, as servers do after a 408
            }
        });
        RunningGateway gw(chat_test_config("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1"));
        const auto first = gw.post_json("/gcloud/gpt", {{"question", "q"}});
        ASSERT_TRUE(first) << k.attack;
        EXPECT_EQ(reply_json(first)["msg"], "answer 1") << k.attack;
        // The stray bytes are on the kept connection before the next call starts.
        ASSERT_EQ(stray_sent.get_future().wait_for(5s), std::future_status::ready) << k.attack;
        const auto second = gw.post_json("/gcloud/gpt", {{"question", "q"}});
        ASSERT_TRUE(second) << k.attack;
        EXPECT_EQ(reply_json(second)["msg"], "answer 2") << k.attack << ": " << second->body;
    }
}

TEST(HostileBackends, HugeHeadsAreCutOffQuickly)
{
    const struct
    {
        const char *attack;
        std::function<bool(int fd)> write_head;
    } cases[] = {
        {"one 64 MiB header line",
         [](int fd) {
             if (!RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nX-Big: "))
                 return false;
             const std::string chunk(1 << 20, 'a');
             for (int i = 0; i < 64; ++i)
                 if (!RawServer::send_all(fd, chunk))
                     return false;
             return RawServer::send_all(fd, "\r\n\r\n");
         }},
        {"1,000,000 header lines",
         [](int fd) {
             if (!RawServer::send_all(fd, "HTTP/1.1 200 OK\r\n"))
                 return false;
             std::string lines;
             for (int i = 0; i < 1000; ++i)
                 lines += "X-A: b\r\n";
             for (int i = 0; i < 1000; ++i)
                 if (!RawServer::send_all(fd, lines))
                     return false;
             return RawServer::send_all(fd, "\r\n");
         }},
    };
    for (const auto &k : cases) {
        RawServer upstream([&](int fd, const std::atomic<bool> &) {
            RawServer::read_request(fd);
            k.write_head(fd);
        });
        RunningGateway gw(chat_test_config("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1"));
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}});
        ASSERT_TRUE(r) << k.attack;
        EXPECT_EQ(reply_json(r)["code"], 502) << k.attack;
        EXPECT_NE(reply_json(r)["msg"].get<std::string>().find("head larger than"), std::string::npos)
            << k.attack << ": " << r->body;
    }
}

// ---------------------------------------------------------------- log

TEST(Log, LinesStayTrueAndPrivateWhateverTheRequest)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("ok")});
    Config c = chat_test_config(llm.url("/v1"));
    c.service_token = "tok-SECRET-123";
    RunningGateway gw(c);
    const struct
    {
        const char *attack;
        std::string bytes;
        bool closes = false; // refused and closed after what follows the request; else kept open
    } cases[] = {
        {"line separator in the path",
         "GET /a\xE2\x80\xA8"
         "2024-01-01T00:00:00.000Z GET /forged 200 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"escaped line feed in the path", "GET /a%0Aforged HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"NEL and paragraph separator", "GET /\xC2\x85x\xE2\x80\xA9y HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"made-up method carrying text", "PRIVATE-TEXT-9 /healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"bytes after the declared body",
         "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-SECRET-123\r\nContent-Length: 2\r\n\r\n"
         "{}PRIVATE-TEXT-8 tok-SECRET-123\r\n\r\n",
         true},
    };
    for (const auto &k : cases) {
        RawClient client(gw.port());
        client.send(k.bytes);
        // Every byte sent is dealt with before the next case.
        if (k.closes)
            client.wait_closed();
        else
            client.read_until("\r\n\r\n");
    }
    // One line for each, written once its reply is out.
    ASSERT_TRUE(gw.wait_for_log_count(" upstream=", std::size(cases))) << gw.log_text();
    ASSERT_TRUE(gw.wait_for_log("/a\\u2028"));
    const std::regex line_shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z [^ ]+.*$)");
    for (const auto &line : gw.log_lines()) {
        EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << line;
        EXPECT_EQ(line.find("\xE2\x80\xA9"), std::string::npos) << line;
        EXPECT_EQ(line.find("\xC2\x85"), std::string::npos) << line;
        EXPECT_EQ(line.find("PRIVATE"), std::string::npos) << line;
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find(" GET /forged"), std::string::npos) << line;
    }
}

} // namespace
} // namespace ondrel::gw::test
