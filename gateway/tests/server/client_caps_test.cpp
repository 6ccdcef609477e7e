// Connection caps behind a load balancer: only trusted proxies may name the
// client, the client they name is capped instead of the proxy, and anyone
// else is capped by their own address whatever headers they send.

#include "server/client_caps.h"
#include "support/fake_upstream.h"
#include "support/raw_socket.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

TEST(TrustedProxies, TheClientIsTheRightmostAddressNoProxyOfOursAdded)
{
    std::string why;
    const auto trusted = *parse_address_ranges("10.0.0.0/8, 2001:db8::1", &why);
    const struct
    {
        const char *forwarded, *xff;
        std::optional<std::string> client;
    } cases[] = {
        {nullptr, "203.0.113.7", "203.0.113.7"},
        // What the client wrote itself comes first; the proxies' entries follow.
        {nullptr, "198.51.100.1, 203.0.113.7, 10.0.0.2", "203.0.113.7"},
        {nullptr, " 203.0.113.7:5555 ", "203.0.113.7"},
        {nullptr, "10.0.0.3, 10.0.0.2", std::nullopt},
        {nullptr, "", std::nullopt},
        {nullptr, nullptr, std::nullopt},
        {"for=192.0.2.60;proto=http;by=10.0.0.2", nullptr, "192.0.2.60"},
        {"for=198.51.100.1, For=\"[2001:db8:cafe::17]:4711\", for=10.0.0.9", nullptr, "2001:db8:cafe::17"},
        {"for=\"[2001:db8::1]\"", nullptr, std::nullopt},
        {"for=unknown", nullptr, "unknown"},
        // X-Forwarded-For wins: the proxies in use add to it, and pass a
        // client's own Forwarded on untouched.
        {"for=192.0.2.60", "203.0.113.7", "203.0.113.7"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(forwarded_client(c.forwarded, c.xff, trusted), c.client)
            << (c.forwarded ? c.forwarded : "-") << " / " << (c.xff ? c.xff : "-");
}

TEST(ClientCapsCount, EnterIsRefusedAtTheCapAndFreedByLeave)
{
    ClientCaps caps(2, {});
    EXPECT_TRUE(caps.enter("a"));
    EXPECT_TRUE(caps.enter("a"));
    EXPECT_FALSE(caps.enter("a"));
    EXPECT_TRUE(caps.enter("b"));
    caps.leave("a");
    EXPECT_TRUE(caps.enter("a"));
    ClientCaps off(0, {});
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(off.enter("a"));
}

// Requests to a back-end that does not answer, held open by the test.
class Held
{
public:
    Held(int port, const std::string &extra_headers) : client_(port)
    {
        client_.post("/gcloud/gpt", R"({"question":"q"})", extra_headers);
    }
    RawClient &client() { return client_; }

private:
    RawClient client_;
};

TEST(ClientCapsServer, BehindATrustedProxyEachNamedClientIsCappedNotTheProxy)
{
    FakeUpstream llm;
    llm.respond(Canned::hanging());
    Config c = chat_test_config(llm.url("/v1"));
    c.max_connections_per_client = 2;
    c.trusted_proxies = "127.0.0.1";
    RunningGateway gw(c);

    // Four connections from the proxy's one address, two clients named.
    std::vector<std::unique_ptr<Held>> held;
    for (const char *client : {"203.0.113.1", "203.0.113.1", "203.0.113.2", "203.0.113.2"})
        held.push_back(std::make_unique<Held>(gw.port(), std::string("X-Forwarded-For: ") + client + "\r\n"));
    ASSERT_TRUE(llm.wait_for(4));

    Held third(gw.port(), "Forwarded: for=203.0.113.1\r\n");
    const std::string reply = third.client().read_until("}", 5s);
    EXPECT_NE(reply.find("HTTP/1.1 429"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"({"code":429,"msg":"too many requests at once from one address"})"), std::string::npos)
        << reply;

    // When one of them ends, that client has room again. Tries are refused at
    // once until the gateway has seen the hang-up; none is hung up by the test,
    // so one let in reaches the back-end however long a busy machine takes.
    held[0]->client().hang_up();
    std::vector<std::unique_ptr<Held>> tries;
    bool served = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!served && std::chrono::steady_clock::now() < until) {
        tries.push_back(std::make_unique<Held>(gw.port(), "X-Forwarded-For: 203.0.113.1\r\n"));
        served = llm.wait_for(5, 50ms);
    }
    EXPECT_TRUE(served);
    llm.release();
}

TEST(ClientCapsServer, TheClientIsWhatTheProxyAddedNotWhatTheClientWrote)
{
    // Each client names itself 6.6.6.x, a new address on every request, to
    // escape its cap; the proxy names it 203.0.113.x. With a cap of one, the
    // second request must be refused.
    FakeUpstream llm;
    llm.respond(Canned::hanging());
    Config c = chat_test_config(llm.url("/v1"));
    c.max_connections_per_client = 1;
    c.trusted_proxies = "127.0.0.1";
    RunningGateway gw(c);
    const struct
    {
        const char *proxy;
        std::string (*headers)(const std::string &own, const std::string &client);
    } cases[] = {
        // proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for: the
        // client's list extended, its Forwarded passed on.
        {"nginx",
         [](const std::string &own, const std::string &client) {
             return "X-Forwarded-For: " + own + ", " + client + "\r\nForwarded: for=" + own + "\r\n";
         }},
        // option forwardfor: a line of its own after the client's.
        {"HAProxy",
         [](const std::string &own, const std::string &client) {
             return "X-Forwarded-For: " + own + "\r\nForwarded: for=" + own + "\r\nX-Forwarded-For: " + client + "\r\n";
         }},
        // A proxy that adds a Forwarded line of its own and no X-Forwarded-For.
        {"Forwarded only",
         [](const std::string &own, const std::string &client) {
             return "Forwarded: for=" + own + "\r\nForwarded: for=" + client + "\r\n";
         }},
    };
    std::vector<std::unique_ptr<Held>> held;
    int own = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &k = cases[i];
        const std::string client = "203.0.113." + std::to_string(i + 1);
        held.push_back(std::make_unique<Held>(gw.port(), k.headers("6.6.6." + std::to_string(++own), client)));
        ASSERT_TRUE(llm.wait_for(i + 1, 30s)) << k.proxy;
        Held second(gw.port(), k.headers("6.6.6." + std::to_string(++own), client));
        const std::string reply = second.client().read_until("}", 30s);
        EXPECT_NE(reply.find("HTTP/1.1 429"), std::string::npos) << k.proxy << ": " << reply;
    }
    llm.release();
}

TEST(ClientCapsServer, OthersAreCappedByTheirOwnAddressWhateverTheyForward)
{
    Config c = chat_test_config("");
    c.llm_url.clear();
    c.max_connections_per_client = 3;
    c.trusted_proxies = "10.0.0.0/8"; // not us
    // A connection let in would stay open far longer than the test waits.
    c.timing.client_timeout = 600s;
    c.timing.head_deadline = 600s;
    RunningGateway gw(c);
    // Each names another client, as a proxy would; nobody trusts them.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(gw.port()));
        held.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113." + std::to_string(i)
                          + "\r\n");
    }
    RawClient extra(gw.port());
    EXPECT_TRUE(extra.wait_closed(30s));
}

TEST(ClientCapsServer, TheCapSwitchedOffLetsOneAddressHoldMore)
{
    Config c = chat_test_config("");
    c.llm_url.clear();
    c.max_connections_per_client = 0;
    c.max_connections = 40;
    RunningGateway gw(c);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 20; ++i)
        held.push_back(std::make_unique<RawClient>(gw.port()));
    for (auto &h : held) {
        h->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(h->read_until("\"msg\":\"ok\"").find("\"msg\":\"ok\""), std::string::npos);
    }
}

} // namespace
} // namespace ondrel::gw::test
