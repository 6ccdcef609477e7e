// Measures GET /healthz latency on the gateway, first idle and then while
// --slow chat calls are held open by a slow fake upstream.
// Usage: gateway_healthz_probe --gateway-port P --upstream-port U [--slow 64] [--probes 50]

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stats
{
    double median_ms = 0, max_ms = 0;
    int failures = 0;
};

// A fresh connection per probe, as a health checker would open.
Stats probe(int port, int count)
{
    std::vector<double> ms;
    Stats s;
    for (int i = 0; i < count; ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        const auto t0 = Clock::now();
        const auto r = c.Get("/healthz");
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || r->status != 200)
            ++s.failures;
        ms.push_back(elapsed);
    }
    std::sort(ms.begin(), ms.end());
    s.median_ms = ms[ms.size() / 2];
    s.max_ms = ms.back();
    return s;
}

int in_flight(int upstream_port)
{
    httplib::Client c("127.0.0.1", upstream_port);
    c.set_read_timeout(2, 0);
    const auto r = c.Get("/inflight");
    return r ? std::atoi(r->body.c_str()) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    int gateway = 0, upstream = 0, slow = 64, probes = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int v = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--gateway-port"))
            gateway = v;
        else if (!std::strcmp(argv[i], "--upstream-port"))
            upstream = v;
        else if (!std::strcmp(argv[i], "--slow"))
            slow = v;
        else if (!std::strcmp(argv[i], "--probes"))
            probes = v;
    }
    if (!gateway || !upstream) {
        std::fprintf(stderr, "usage: %s --gateway-port P --upstream-port U [--slow N] [--probes N]\n", argv[0]);
        return 2;
    }

    const Stats idle = probe(gateway, probes);

    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    const auto started = Clock::now();
    for (int i = 0; i < slow; ++i) {
        callers.emplace_back([&] {
            httplib::Client c("127.0.0.1", gateway);
            c.set_read_timeout(30, 0);
            const auto r = c.Post("/gcloud/gpt", R"({"question":"slow"})", "application/json");
            if (r && r->status == 200)
                ++ok;
        });
    }
    // Wait (bounded) until every slow call is held by the upstream.
    int seen = 0;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while ((seen = in_flight(upstream)) < slow && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Stats loaded = probe(gateway, probes);
    const int still = in_flight(upstream);
    for (auto &t : callers)
        t.join();
    const double total_s = std::chrono::duration<double>(Clock::now() - started).count();

    std::printf("healthz idle:                         median %.3f ms  max %.3f ms  failures %d\n", idle.median_ms,
                idle.max_ms, idle.failures);
    std::printf("healthz with %d slow calls in flight: median %.3f ms  max %.3f ms  failures %d\n", slow,
                loaded.median_ms, loaded.max_ms, loaded.failures);
    std::printf("slow calls in flight at start/end of probing: %d/%d; %d/%d answered 200 in %.2f s\n", seen, still,
                ok.load(), slow, total_s);
    if (seen < slow || still < slow) {
        std::printf("RESULT healthz: INVALID (the slow calls were not all in flight while probing)\n");
        return 1;
    }
    // "Not delayed": no failures, median within 1 ms of idle and no probe near a second.
    const bool pass = loaded.failures == 0 && loaded.median_ms <= idle.median_ms + 1.0 && loaded.max_ms < 100.0;
    std::printf("RESULT healthz: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
