// Draining for a restart behind a load balancer: /healthz turns 503 at once,
// connections waiting idle are closed, calls under way finish, and every
// reply sent from then on closes its connection.

#include "support/fake_upstream.h"
#include "support/raw_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <thread>

namespace ondrel::gw::test {
namespace {

// The JSON body of a raw HTTP/1.1 reply (after the blank line).
json body_of(const std::string &raw)
{
    const size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? json() : json::parse(raw.substr(at + 4), nullptr, false);
}

// The server's own limits on idle connections, far beyond every wait here, so
// that a connection closed within a wait was closed by the drain.
Config patient(Config c)
{
    c.timing.client_timeout = std::chrono::seconds(120);
    c.timing.head_deadline = 120s;
    return c;
}

// A connection the server has taken (a request answered on it), kept alive:
// one still in the listen queue when the drain begins is refused with the rest.
std::unique_ptr<RawClient> taken_connection(int port)
{
    auto client = std::make_unique<RawClient>(port);
    client->send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string reply = client->read_until("not found\"}");
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
    return client;
}

// Everything after the first reply (taken_connection's 404).
std::string after_first(const std::string &raw)
{
    const size_t at = raw.find("not found\"}");
    return at == std::string::npos ? raw : raw.substr(at + 11);
}

// Waits (bounded) until the server has read every byte sent to it on its
// connections at `port`: their sockets, in this process, have nothing queued.
bool server_read_all(int port)
{
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        bool all = true;
        if (DIR *fds = ::opendir("/proc/self/fd")) {
            while (const dirent *e = ::readdir(fds)) {
                const int fd = std::atoi(e->d_name);
                sockaddr_in local{}, peer{};
                socklen_t n = sizeof local, m = sizeof peer;
                int queued = 0;
                if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &n) == 0
                    && local.sin_family == AF_INET && ntohs(local.sin_port) == port
                    && ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &m) == 0
                    && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
                    all = false;
            }
            ::closedir(fds);
        }
        if (all)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The head of a raw reply, header names in lower case, to look for a header.
std::string lower_head(const std::string &raw)
{
    std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    for (char &ch : head)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return head;
}

TEST(Drain, HealthzAnswers503DrainingOnAConnectionStillReadAndKeepsItsOtherFields)
{
    FakeUpstream llm;
    RunningGateway gw(chat_test_config(llm.url("/v1")));
    const auto before = gw.get("/healthz");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);
    const json serving = json::parse(before->body);
    EXPECT_EQ(serving["state"], "serving");

    // A check whose request line the server has read when the drain begins:
    // its connection is not idle, so it is answered, and told to go.
    const auto check = taken_connection(gw.port());
    check->send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(server_read_all(gw.port()));
    gw.gateway().drain();
    check->send("\r\n");
    EXPECT_TRUE(check->wait_closed());
    const std::string raw = after_first(check->received());
    EXPECT_EQ(raw.rfind("HTTP/1.1 503", 0), 0u) << raw;
    EXPECT_NE(lower_head(raw).find("\r\nconnection: close"), std::string::npos) << raw;
    const json draining = body_of(raw);
    EXPECT_EQ(draining["code"], 503);
    EXPECT_EQ(draining["msg"], "draining");
    EXPECT_EQ(draining["state"], "draining");
    // Everything else is as it was.
    for (const char *key : {"version", "chat", "translators", "shared_store"}) {
        ASSERT_TRUE(draining.contains(key)) << key << " missing: " << raw;
        EXPECT_EQ(draining[key], serving[key]) << key;
    }
}

TEST(Drain, IdleKeptAliveConnectionsAreClosedAndNewOnesRefused)
{
    FakeUpstream llm;
    RunningGateway gw(patient(chat_test_config(llm.url("/v1"))));
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(taken_connection(gw.port()));
        EXPECT_EQ(lower_head(idle.back()->received()).find("connection: close"), std::string::npos)
            << "kept alive before: " << idle.back()->received();
    }
    gw.gateway().drain();
    for (auto &client : idle)
        EXPECT_TRUE(client->wait_closed());
    EXPECT_THROW(RawClient{gw.port()}, std::runtime_error);
}

// A chat back-end that holds its answer until told, then sends it whole.
class HeldBackend
{
public:
    HeldBackend()
        : server_([this](int fd, const std::atomic<bool> &stopping) {
              if (RawServer::read_request(fd).empty())
                  return;
              ++arrived_;
              while (!go_ && !stopping)
                  std::this_thread::sleep_for(5ms); // polls the test's word
              const std::string body = chat_reply("done");
              RawServer::send_all(fd,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                  "Content-Length: "
                                      + std::to_string(body.size()) + "\r\n\r\n" + body);
          })
    {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1"; }
    bool wait_arrived() const
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (arrived_ == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return arrived_ > 0;
    }
    void release() { go_ = true; }

private:
    std::atomic<int> arrived_{0};
    std::atomic<bool> go_{false};
    RawServer server_;
};

TEST(Drain, ACallUnderWayFinishesAndItsConnectionCloses)
{
    const struct
    {
        const char *name;
        std::chrono::milliseconds commit_after; // later than the answer: sent whole; sooner: streamed
        bool close_header;                      // a streamed reply's head went out before the drain
    } cases[] = {
        {"whole reply", 60s, true},
        {"streamed reply begun before", 200ms, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HeldBackend backend;
        Config config = patient(chat_test_config(backend.url()));
        config.timing.commit_after = c.commit_after;
        config.timing.keepalive_interval = 100ms;
        config.timing.chat_idle = 60s;
        config.timing.first_byte = 60s;
        config.timing.call_cap = 60s;
        RunningGateway gw(config);
        RawClient app(gw.port());
        app.post("/gcloud/gpt", R"({"question":"q"})");
        ASSERT_TRUE(backend.wait_arrived());
        if (!c.close_header) {
            ASSERT_NE(app.read_until("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos) << app.received();
        }
        gw.gateway().drain();
        EXPECT_EQ(gw.gateway().in_flight(), 1u);
        backend.release();
        EXPECT_TRUE(app.wait_closed());
        const std::string raw = app.received();
        EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
        EXPECT_NE(raw.find(R"("msg":"done")"), std::string::npos) << raw;
        EXPECT_EQ(lower_head(raw).find("\r\nconnection: close") != std::string::npos, c.close_header) << raw;
        EXPECT_TRUE(gw.wait_for_log("POST /gcloud/gpt 200"));
        EXPECT_EQ(gw.gateway().in_flight(), 0u);
    }
}

TEST(Drain, ARequestArrivingOnAnOpenConnectionIsServedAndTheConnectionClosed)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("answered")});
    RunningGateway gw(chat_test_config(llm.url("/v1")));
    // Its head is in before the drain, its body after: a balancer's request
    // on a reused connection, caught half-way.
    const auto app = taken_connection(gw.port());
    const std::string body = R"({"question":"q"})";
    app->send("POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
              + std::to_string(body.size()) + "\r\n\r\n");
    ASSERT_TRUE(server_read_all(gw.port()));
    gw.gateway().drain();
    app->send(body);
    EXPECT_TRUE(app->wait_closed());
    const std::string raw = after_first(app->received());
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
    EXPECT_NE(raw.find("answered"), std::string::npos) << raw;
    EXPECT_NE(lower_head(raw).find("\r\nconnection: close"), std::string::npos) << raw;
}

} // namespace
} // namespace ondrel::gw::test
