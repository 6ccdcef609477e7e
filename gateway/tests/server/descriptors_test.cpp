// The gateway under its file-descriptor limit: as many connections as leave a
// descriptor for every call, and a quick recovery when clients go.

#include "server/descriptors.h"

#include "support/child_process.h"
#include "support/fake_upstream.h"
#include "support/raw_socket.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <set>

namespace ondrel::gw::test {
namespace {

TEST(Descriptors, ConnectionsLeaveADescriptorForEveryCall)
{
    const struct
    {
        const char *name;
        uint64_t limit;
        unsigned wanted;
        unsigned allowed;
    } cases[] = {
        {"a shell's ulimit -n 64", 64, 1024, 16},  {"the usual soft limit", 1024, 1024, 496},
        {"a service's limit", 524288, 1024, 1024}, {"no limit", UINT64_MAX, 1024, 1024},
        {"fewer wanted than fit", 1024, 100, 100}, {"barely any descriptors", 20, 1024, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(connections_within(c.limit, c.wanted), c.allowed) << c.name;
}

size_t open_descriptors(pid_t pid)
{
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
}

TEST(Descriptors, ManyClientsUnderALowLimitAreSurvivedAndLeaveNothingBehind)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "about descriptors, not threads; the thread sanitizer's runtime needs its own";
#endif
    // A model slow to answer, so that every connection has a call under way.
    FakeUpstream llm(0, 64);
    llm.models({200, R"({"data":[{"id":"m"}]})"});
    llm.respond(Canned::streamed({{2s, sse_delta({{"content", "late"}})}, {0ms, kSseDone}}));
    ChildProcess gw("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\"", ONDREL_GATEWAY_EXE},
                    {"ONDREL_GATEWAY_LISTEN=127.0.0.1:0", "ONDREL_LLM_URL=" + llm.url("/v1"), "ONDREL_LLM_MODEL=m"});
    const int port = std::stoi(gw.first_line());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(gw.wait_for_err("file descriptor limit 64 carries 16 connections"));
    const size_t baseline = open_descriptors(gw.pid());
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 200; ++i) {
            clients.push_back(std::make_unique<RawClient>(port));
            clients.back()->post("/gcloud/gpt", R"({"question":"q"})");
        }
        ASSERT_TRUE(llm.wait_for(17, 30s)); // the probe and a full server's calls
    }                                       // all leave
    // A gateway that stays wedged once out of descriptors never answers; one
    // that recovers does within seconds, however busy the machine.
    bool healthy = false;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!healthy && std::chrono::steady_clock::now() < give_up) {
        RawClient probe(port);
        probe.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        healthy = probe.read_until("\"msg\":\"ok\"", 2s).find("\"msg\":\"ok\"") != std::string::npos;
        if (!healthy)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(healthy) << "no /healthz within 30 s";
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (open_descriptors(gw.pid()) > baseline && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(open_descriptors(gw.pid()), baseline);
    EXPECT_EQ(gw.finish(SIGTERM), 0);
    EXPECT_EQ(gw.err().find("cannot reach"), std::string::npos) << gw.err();
    EXPECT_EQ(gw.err().find("out of file descriptors"), std::string::npos) << gw.err();
}

TEST(Descriptors, ACallWithNoDescriptorLeftSaysSoAndBlamesNoBackEnd)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their runtimes need descriptors of their own (the undefined-behaviour
    // checks open a pipe to test memory), and none is left here.
    GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own";
#endif
    FakeUpstream llm;
    llm.models({200, R"({"data":[{"id":"m"}]})"});
    llm.respond({200, chat_reply("ok")});
    ChildProcess gw(ONDREL_GATEWAY_EXE, {},
                    {"ONDREL_GATEWAY_LISTEN=127.0.0.1:0", "ONDREL_LLM_URL=" + llm.url("/v1"), "ONDREL_LLM_MODEL=m"});
    const int port = std::stoi(gw.first_line());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(gw.wait_for_err("is reachable")); // the start-up probe's connection is closed
    // Room for the app's connection, none for the call's: a new descriptor
    // takes the lowest free number, and the limit bounds the numbers.
    std::set<rlim_t> used;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(gw.pid()) + "/fd"))
        used.insert(std::stoul(entry.path().filename().string()));
    rlim_t free_numbers = 0, limit = 0;
    while (free_numbers < 2)
        free_numbers += used.count(limit++) == 0;
    rlimit old{};
    ASSERT_EQ(::prlimit(gw.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    const rlimit soft{limit - 1, old.rlim_max};
    ASSERT_EQ(::prlimit(gw.pid(), RLIMIT_NOFILE, &soft, nullptr), 0);
    RawClient app(port);
    app.post("/gcloud/gpt", R"({"question":"q"})");
    const std::string reply = app.read_until("\"}");
    EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"({"code":503,"msg":"gateway busy: no file descriptor left for a connection"})"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("Retry-After: 1"), std::string::npos) << reply;
    EXPECT_EQ(gw.finish(SIGTERM), 0);
    EXPECT_NE(gw.err().find("out of file descriptors: no connection to LLM back-end"), std::string::npos) << gw.err();
    EXPECT_EQ(gw.err().find("cannot reach"), std::string::npos) << gw.err();
}

} // namespace
} // namespace ondrel::gw::test
