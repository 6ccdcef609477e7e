// The request's body within its bound, whatever its framing: the 413 naming
// the bound, and a request refused from its head keeping its connection
// when its body is small enough to read and drop.

#include "support/fake_upstream.h"
#include "support/raw_socket.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

class RequestBody : public ::testing::Test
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

TEST_F(RequestBody, BodyLimitIsOneMebibyteWhateverTheFraming)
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

TEST_F(RequestBody, TheRefusalNamesTheConfiguredBound)
{
    const struct
    {
        size_t bound;
        const char *says;
    } cases[] = {
        {64 * 1024, "request body over 64 KiB"},
        {3 * 1024 * 1024, "request body over 3 MiB"},
        {1000, "request body over 1000 bytes"},
        {1536, "request body over 1536 bytes"},
    };
    for (const auto &k : cases) {
        Config small = config();
        small.max_body_bytes = k.bound;
        RunningGateway gw(small);
        const auto r = gw.post("/gcloud/gpt", std::string(k.bound + 1, 'a'));
        ASSERT_TRUE(r) << k.says;
        EXPECT_EQ(r->status, 413) << k.says;
        EXPECT_EQ(reply_json(r)["msg"], k.says);
    }
    EXPECT_EQ(llm.count(), 0u);
}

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

// A gateway that wants the client token "tok-123456".
Config token_config(const FakeUpstream &llm)
{
    Config c = chat_test_config(llm.url("/v1"));
    c.service_token = "tok-123456";
    return c;
}

TEST(RefusedRequests, ARefusalKeepsTheConnectionForTheNextRequest)
{
    // A keep-alive client or a balancer's pooled connection must not be lost
    // to a refusal: its body is read and dropped, and the next request is served.
    FakeUpstream llm;
    llm.respond({200, chat_reply("ok")});
    RunningGateway gw(token_config(llm));
    const std::string body = R"({"question":"q"})";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunks_128_kib = "10000\r\n" + std::string(65536, 'a') + "\r\n10000\r\n" + std::string(65536, 'a')
        + "\r\n0\r\n\r\n";
    const struct
    {
        const char *name;
        std::string request;
        const char *status;
        bool keeps; // else the connection closes after the refusal
    } cases[] = {
        {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", true},
        {"unknown path with a body", "POST /nowhere HTTP/1.1\r\nHost: x\r\n" + length + body, "HTTP/1.1 404", true},
        {"no token, with a body", "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\n" + length + body, "HTTP/1.1 401", true},
        {"no token, empty", "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 401", true},
        {"not JSON",
         "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-123456\r\n"
         "Content-Type: text/plain\r\n"
             + length + body,
         "HTTP/1.1 400", true},
        {"metrics without token", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401", true},
        {"health", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", true},
        {"body over 64 KiB is not read for the connection's sake",
         "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'a'),
         "HTTP/1.1 401", false},
        // Nothing after a chunked body is trusted, so these close whatever their size.
        {"unknown path, small chunked body",
         "POST /nowhere HTTP/1.1\r\nHost: x\r\n" + chunked + "10\r\n" + body + "\r\n0\r\n\r\n", "HTTP/1.1 404", false},
        {"unknown path, chunked body over 64 KiB", "POST /nowhere HTTP/1.1\r\nHost: x\r\n" + chunked + chunks_128_kib,
         "HTTP/1.1 404", false},
        {"no token, chunked body over 64 KiB",
         "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + chunked + chunks_128_kib,
         "HTTP/1.1 401", false},
    };
    for (const auto &k : cases) {
        RawClient client(gw.port());
        client.send(k.request + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string first = client.read_until("\r\n\r\n");
        EXPECT_EQ(status_line(first).rfind(k.status, 0), 0u) << k.name << ": " << status_line(first);
        if (k.keeps) {
            EXPECT_EQ(first.find("Connection: close"), std::string::npos) << k.name << ": " << first;
            const std::string both = client.read_until("\"msg\":\"ok\"");
            EXPECT_NE(both.find("\"msg\":\"ok\""), std::string::npos) << k.name << ": " << both;
        } else {
            EXPECT_TRUE(client.wait_closed(30s)) << k.name;
            EXPECT_EQ(client.received().find("HTTP/1.1", 1), std::string::npos) << k.name;
            // The whole refusal came before the close.
            EXPECT_NE(first.find("Connection: close"), std::string::npos) << k.name << ": " << first;
            EXPECT_NE(client.received().find(std::string("{\"code\":") + (k.status + 9)), std::string::npos)
                << k.name << ": " << client.received();
        }
    }
    EXPECT_EQ(chat_calls(llm), 0u);
}

} // namespace
} // namespace ondrel::gw::test
