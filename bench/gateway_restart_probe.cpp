// Rolling restart of two gateways behind haproxy (deploy/haproxy.cfg) under
// steady load: requests per second, median and p99 latency and failures while
// both are restarted one after the other, against the same load for as long
// with no restart. Run by hand:
//   gateway_restart_probe GATEWAY_EXE DEPLOY_DIR [CLIENTS=16] [BACKEND_MS=20]

#include "support/balanced_pair.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

using namespace ondrel::gw::test;

namespace {

void print(const char *name, const LoadFigures &f)
{
    std::printf("%-9s %6.1f s  %7zu requests  %8.1f req/s  median %6.1f ms  p99 %6.1f ms  failed %zu\n", name,
                f.seconds, f.ok + f.failed, f.per_second(), f.percentile(50), f.percentile(99), f.failed);
    for (const std::string &why : f.first_failures)
        std::printf("  %s\n", why.c_str());
}

// Requests haproxy sent more than once. Its log line holds the timers
// ("0/0/0/21/21") and then the connection counts, which end in the retries
// ("16/16/11/3/+1": once, to another server).
size_t retried(const std::string &log)
{
    size_t n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        int seen = 0;
        for (std::string w; words >> w;)
            if (std::count(w.begin(), w.end(), '/') == 4 && w.find_first_not_of("-0123456789/+") == std::string::npos
                && ++seen == 2) {
                n += w.substr(w.rfind('/') + 1) != "0";
                break;
            }
    }
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s GATEWAY_EXE DEPLOY_DIR [CLIENTS] [BACKEND_MS]\n", argv[0]);
        return 2;
    }
    const size_t clients = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 16;
    const auto backend = std::chrono::milliseconds(argc > 4 ? std::atol(argv[4]) : 20);
    BalancedPair pair(argv[1], argv[2], backend);
    if (!pair.wait_up(0) || !pair.wait_up(1)) {
        std::fprintf(stderr, "haproxy does not see both gateways up\n");
        return 1;
    }
    SteadyLoad load(pair.port(), clients);
    if (!poll_until([&] { return load.ok() >= 200; }, 60s)) {
        std::fprintf(stderr, "no steady load\n");
        return 1;
    }

    // Both restarted one after the other, as an operator would; each stays
    // down until haproxy has seen it so (as a slower start would), then is
    // started again and waited for until haproxy sends it requests again.
    const auto restart_from = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 2; ++i) {
        const auto from = std::chrono::steady_clock::now();
        if (pair.stop(i) != 0 || !poll_until([&] { return pair.status(i) == "DOWN"; }, 30s) || !pair.start(i)
            || !pair.wait_up(i)) {
            std::fprintf(stderr, "gateway %s did not restart:\n%s\n", BalancedPair::name(i), pair.log(i).c_str());
            return 1;
        }
        std::printf("gateway %s: SIGTERM to up again in haproxy: %.2f s\n", BalancedPair::name(i),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
    }
    const auto restart_to = std::chrono::steady_clock::now();

    // The same load for as long, nothing restarted.
    std::this_thread::sleep_for(restart_to - restart_from);
    const auto steady_to = std::chrono::steady_clock::now();
    load.stop();

    std::printf("%zu clients, back-end %lld ms per translation\n", clients, static_cast<long long>(backend.count()));
    const LoadFigures steady = load.between(restart_to, steady_to);
    const LoadFigures restart = load.between(restart_from, restart_to);
    print("steady", steady);
    print("restarts", restart);
    std::printf("haproxy sent %zu requests again (to the other gateway, or after a refused connection)\n",
                retried(pair.haproxy_log()));
    if (restart.failed || steady.failed) {
        // haproxy's lines other than a request answered 200: its view of what failed.
        std::istringstream log(pair.haproxy_log());
        for (std::string line; std::getline(log, line);)
            if (line.find(" 200 ") == std::string::npos)
                std::printf("haproxy: %s\n", line.c_str());
    }
    return restart.failed == 0 && steady.failed == 0 ? 0 : 1;
}
