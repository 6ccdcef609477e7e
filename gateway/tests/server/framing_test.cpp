// Requests framed so that a proxy in front could read them otherwise and run
// part of a body as a request of its own: refused with 400 naming what is
// ambiguous, the connection closed, nothing after the head read as a request.

#include "support/fake_upstream.h"
#include "support/raw_socket.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

// Sends each ambiguous request over a raw socket, since an HTTP client library would tidy the
// framing. Three outcomes are checked: the refusal names its reason, no second reply follows on
// that connection, and after all cases the back-end has seen no call.
TEST(Framing, AmbiguousRequestsAreRefusedAndTheirConnectionsClosed)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("ok")});
    Config c = chat_test_config(llm.url("/v1"));
    // The POSTs below carry this token, so a missing login cannot be what refuses them and hide
    // the framing check.
    c.service_token = "tok-123456";
    RunningGateway gw(c);
    const std::string auth = "Authorization: Bearer tok-123456\r\n";
    const std::string ok_body = R"({"question":"q"})";
    // The headers passed in go before a Content-Length that matches the body, so any ambiguity
    // comes from those headers alone.
    auto post = [&](const std::string &headers, const std::string &body) {
        return "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Length: " + std::to_string(body.size())
            + "\r\n\r\n" + body;
    };
    // A request hidden in a body, for a proxy in front that frames it otherwise.
    const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    // Ends after a header line, without the blank line, so that each case can add its own framing
    // headers and then close the head.
    const std::string gpt_head = "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\n" + auth;
    // The last chunk, then the hidden GET: 5 + 34 = 39 bytes. Read by Content-Length: 39 all of it
    // is body; read as chunked the body ends after 5 bytes and the GET is left over as a second
    // request.
    const std::string end_chunks = "0\r\n\r\n" + smuggled;
    // A request that would reach the back-end, should it run.
    const std::string smuggled_call = post(auth + "Content-Type: application/json\r\n", ok_body);
    // The folded cases that end in ok_body hide nothing and state a correct length: folding is
    // refused in itself. The gzip case sends no body, so its refusal must come from the head
    // alone.
    const struct
    {
        const char *attack;
        std::string bytes; // sent as is on a fresh connection
        const char *why;   // after "bad request framing: "
    } cases[] = {
        {"Content-Length beside chunked",
         gpt_head + "Content-Length: " + std::to_string(end_chunks.size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n"
             + end_chunks,
         "Content-Length with Transfer-Encoding"},
        {"two different Content-Length values",
         gpt_head + "Content-Length: 0\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         "Content-Length given twice"},
        {"two lengths on a request without a body",
         "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " + std::to_string(smuggled.size())
             + "\r\n\r\n" + smuggled,
         "Content-Length given twice"},
        {"space before the colon of Content-Length",
         gpt_head + "Content-Length : " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         "header name is not a token"},
        {"Content-Length on a folded line",
         gpt_head + "X-A: b\r\n Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         "header line folded"},
        {"Content-Length's value on a folded line",
         gpt_head + "Content-Length:\r\n " + std::to_string(smuggled_call.size()) + "\r\n\r\n" + smuggled_call,
         "header line folded"},
        {"an ordinary field on a folded line",
         post(auth + "Content-Type: application/json\r\nX-A: b\r\n c\r\n", ok_body), "header line folded"},
        {"a folded line of blanks only", post(auth + "Content-Type: application/json\r\nX-A: b\r\n \t\r\n", ok_body),
         "header line folded"},
        {"Transfer-Encoding other than chunked", gpt_head + "Transfer-Encoding: gzip\r\n\r\n",
         "Transfer-Encoding other than chunked"},
        {"chunked coding given twice",
         gpt_head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + end_chunks,
         "Transfer-Encoding other than chunked"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.attack);
        RawClient client(gw.port());
        client.send(k.bytes);
        // Waits for the close before looking at the reply, so that an answer to the hidden request
        // would be in the received bytes too.
        EXPECT_TRUE(client.wait_closed(30s));
        const std::string &reply = client.received();
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
        EXPECT_NE(reply.find(json{{"code", 400}, {"msg", std::string("bad request framing: ") + k.why}}.dump()),
                  std::string::npos)
            << reply;
        EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
        // The search starts at 1 to skip the refusal's own status line at 0; a later match is a
        // second reply.
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "a smuggled request was answered: " << reply;
    }
    // Catches a hidden POST that ran, even if its reply was never seen; a hidden GET of /healthz
    // shows only in the check above.
    EXPECT_EQ(llm.count(), 0u);
}

// The counterpart to the refusals: valid framing must still pass. No token is configured here, so
// the requests carry none.
TEST(Framing, ARequestFramedOneWayIsServed)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("ok")});
    RunningGateway gw(chat_test_config(llm.url("/v1")));
    // These are 16 bytes, written as the hexadecimal chunk size 10 in the chunked cases; change
    // the body and that size must change with it.
    const std::string body = R"({"question":"q"})";
    const std::string head = "POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const struct
    {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"a length", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + body + "\r\n0\r\n\r\n"},
        {"chunked in another case", head + "Transfer-Encoding: Chunked\r\n\r\n10\r\n" + body + "\r\n0\r\n\r\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        RawClient client(gw.port());
        client.send(k.bytes);
        // Stops at the end of the JSON instead of waiting for a close, because an HTTP/1.1
        // connection may stay open after a served request.
        const std::string reply = client.read_until(R"("msg":"ok"})");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    }
}

} // namespace
} // namespace ondrel::gw::test
