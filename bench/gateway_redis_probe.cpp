// What Redis adds to a cached translation: two gateways, 256 concurrent
// clients split between them, cache hits on /gcloud/translate with the cache
// in each process, then in one real redis-server (each hit a round trip to
// it), then with 200 users' limits counted in Redis too. Prints the median and
// p99 of each.
// Usage: gateway_redis_probe [--clients 256] [--requests 40]

#include "api/client_keys.h"
#include "support/fake_upstream.h"
#include "support/redis_server.h"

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

// Every client on its own kept-alive connection to one of the gateways, in turn.
Figures run(const std::vector<int> &ports, const std::vector<std::string> &tokens, int clients, int requests)
{
    std::vector<std::vector<double>> per_client(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", ports[static_cast<size_t>(c) % ports.size()]);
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
                    if (failures < 5)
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

// Two gateways with `config`, each asked once first (a miss that fills the
// cache), then measured.
Figures measure(const Config &config, const std::vector<std::string> &tokens, int clients, int requests)
{
    RunningGateway a(config), b(config);
    for (int port : {a.port(), b.port()})
        run({port}, tokens, 1, 1);
    return run({a.port(), b.port()}, tokens, clients, requests);
}

} // namespace

int main(int argc, char **argv)
{
    int clients = 256, requests = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--clients"))
            clients = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--requests"))
            requests = std::atoi(argv[i + 1]);
    }
    FakeUpstream llm(0, 4);
    llm.respond({200, chat_reply("你好世界")});
    RedisServer redis;
    Config base = chat_test_config(llm.url("/v1"));
    base.service_token = "bench-shared-token";
    base.startup_check = false;

    const Figures local = measure(base, {"bench-shared-token"}, clients, requests);
    Config shared = base;
    shared.redis_url = redis.url();
    const Figures in_redis = measure(shared, {"bench-shared-token"}, clients, requests);

    char dir[] = "/tmp/ondrel-redis-bench-XXXXXX";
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
    Config limited = shared;
    limited.client_keys_file = keys;
    limited.user_rpm = 1000000;
    limited.user_daily_chars = 1000000000;
    const Figures counted = measure(limited, tokens, clients, requests);
    std::remove(keys.c_str());
    ::rmdir(dir);

    std::printf("2 gateways, %d clients x %d cache hits each\n", clients, requests);
    const auto line = [](const char *what, const Figures &f) {
        std::printf("%-40s median %7.3f ms   p99 %7.3f ms   failures %d\n", what, f.median_ms, f.p99_ms, f.failures);
    };
    line("cache in each process", local);
    line("cache in Redis", in_redis);
    line("cache and 200 users' limits in Redis", counted);
    return local.failures + in_redis.failures + counted.failures ? 1 : 0;
}
