// A fake OpenAI-compatible back-end for the gateway benchmark: answers every
// chat completion with the same small reply, at once or after --delay-ms.
// Prints the bound port on the first line of stdout; stops on SIGINT/SIGTERM.

#include "listen.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char **argv)
{
    int port = 0;
    int delay_ms = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--delay-ms"))
            delay_ms = std::atoi(argv[i + 1]);
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    static const std::string reply =
        R"({"id":"chatcmpl-bench","object":"chat.completion","model":"bench","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"Hello, world. This is a polished sentence."},)"
        R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":9,"total_tokens":21}})";
    std::atomic<int> in_flight{0};

    httplib::Server server;
    ondrel::gw::ListenBacklog backlog(server);
    // Enough workers for the 64 slow calls plus keep-alive connections.
    server.new_task_queue = [] { return new httplib::ThreadPool(160); };
    server.set_keep_alive_max_count(100000);
    server.set_tcp_nodelay(true);
    server.Post("/v1/chat/completions", [&](const httplib::Request &, httplib::Response &res) {
        ++in_flight;
        if (delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        res.set_content(reply, "application/json");
        --in_flight;
    });
    server.Get("/v1/models", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(R"({"object":"list","data":[{"id":"bench","object":"model"}]})", "application/json");
    });
    server.Get("/inflight", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::to_string(in_flight.load()), "text/plain");
    });

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "gateway_fake_upstream: cannot bind\n");
        return 1;
    }
    backlog.raise();
    std::printf("%d\n", bound);
    std::fflush(stdout);

    std::thread serving([&] { server.listen_after_bind(); });
    int sig = 0;
    sigwait(&stop, &sig);
    server.stop();
    serving.join();
    return 0;
}
