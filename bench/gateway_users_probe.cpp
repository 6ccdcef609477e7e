// What per-user keys and limits cost a request: cache hits on /gcloud/translate
// from 256 concurrent clients, first with the shared token and no limits, then
// with a keys file of 200 users and both limits on (set high enough never to
// refuse). Prints the median and p99 of each and the difference.
// Usage: gateway_users_probe [--clients 256] [--requests 40]
//        gateway_users_probe --gateway-port P --token T [...]: one run against a gateway
//        started by the caller (its cache filled by the first request).

#include "api/client_keys.h"
#include "support/fake_upstream.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace ondrel::gw;
using namespace ondrel::gw::test;
using BenchClock = std::chrono::steady_clock;

struct Figures
{
    double median_ms = 0, p99_ms = 0;
    int failures = 0;
};

// Every client on its own kept-alive connection, as many apps would be.
Figures run(int port, const std::vector<std::string> &tokens, int clients, int requests)
{
    std::vector<std::vector<double>> per_client(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true); // else delayed ACKs make every request 40 ms
            client.set_read_timeout(20, 0);
            const httplib::Headers auth{{"Authorization", "Bearer " + tokens[static_cast<size_t>(c) % tokens.size()]}};
            for (int i = 0; i < requests; ++i) {
                const auto t0 = BenchClock::now();
                const auto r = client.Post("/gcloud/translate", auth, R"({"content":"hello world","target":"zh-cn"})",
                                           "application/json");
                per_client[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
                if (!r || r->status != 200) {
                    if (failures < 5) // the first few say what went wrong
                        std::fprintf(stderr, "client %d request %d: %s\n", c, i,
                                     r ? std::to_string(r->status).c_str() : httplib::to_string(r.error()).c_str());
                    ++failures;
                }
            }
        });
    for (auto &t : threads)
        t.join();
    std::vector<double> all;
    for (const auto &v : per_client)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.median_ms = all[all.size() / 2];
    f.p99_ms = all[all.size() * 99 / 100];
    f.failures = failures;
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    int clients = 256, requests = 40, port = 0;
    std::string token;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--clients"))
            clients = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--gateway-port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--token"))
            token = argv[i + 1];
        else if (!std::strcmp(argv[i], "--requests"))
            requests = std::atoi(argv[i + 1]);
    }
    if (port) { // a gateway started by the caller: one run with its token
        run(port, {token}, 1, 1);
        const Figures f = run(port, {token}, clients, requests);
        std::printf("median %7.3f ms   p99 %7.3f ms   failures %d\n", f.median_ms, f.p99_ms, f.failures);
        return f.failures ? 1 : 0;
    }
    FakeUpstream llm(0, 4);
    llm.respond({200, chat_reply("你好世界")});
    Config base = chat_test_config(llm.url("/v1"));
    base.service_token = "bench-shared-token";

    Figures shared;
    {
        RunningGateway gw(base);
        run(gw.port(), {"bench-shared-token"}, 1, 1); // fills the cache
        shared = run(gw.port(), {"bench-shared-token"}, clients, requests);
    }

    char dir[] = "/tmp/ondrel-users-bench-XXXXXX";
    if (!::mkdtemp(dir))
        return 1;
    const std::string keys = std::string(dir) + "/keys";
    std::vector<std::string> tokens;
    std::string why;
    for (int u = 0; u < 200; ++u) {
        const auto token = add_client_key(keys, "user" + std::to_string(u), &why);
        if (!token) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        tokens.push_back(token->token);
    }
    Config users = base;
    users.client_keys_file = keys;
    users.user_rpm = 1000000;
    users.user_daily_chars = 1000000000;
    Figures limited;
    {
        RunningGateway gw(users);
        run(gw.port(), tokens, 1, 1);
        limited = run(gw.port(), tokens, clients, requests);
    }
    std::remove(keys.c_str());
    ::rmdir(dir);

    std::printf("%d clients x %d cache hits each\n", clients, requests);
    std::printf("%-34s median %7.3f ms   p99 %7.3f ms   failures %d\n", "shared token, no limits", shared.median_ms,
                shared.p99_ms, shared.failures);
    std::printf("%-34s median %7.3f ms   p99 %7.3f ms   failures %d\n", "200 users' keys, both limits on",
                limited.median_ms, limited.p99_ms, limited.failures);
    std::printf("%-34s median %+7.3f ms   p99 %+7.3f ms\n", "cost of keys and limits",
                limited.median_ms - shared.median_ms, limited.p99_ms - shared.p99_ms);
    return shared.failures + limited.failures ? 1 : 0;
}
