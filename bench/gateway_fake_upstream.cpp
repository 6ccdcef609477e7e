// A fake OpenAI-compatible back-end for the gateway benchmarks.
//
// Default: answers every chat completion with the same small reply, at once or
// after --delay-ms.
// --stream-cps N: answers as server-sent events instead, a content delta every
// 100 ms carrying N/10 characters (code points) of bench/gateway_stream_text.h,
// then a finish event and [DONE]. --answer-chars M sets the answer's length
// (default: that of the last message's content); --think-seconds S sends
// reasoning_content deltas at the same pace for the first S seconds.
//
// GET /inflight: chat calls being answered; GET /abandoned: streams that ended
// because a write failed (the gateway hung up); GET /completed: streams sent in
// full. Prints the bound port on the first line of stdout; stops on SIGINT/SIGTERM.

#include "gateway_stream_text.h"
#include "support/fake_upstream.h" // ListenBacklog

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kTick = std::chrono::milliseconds(100);

std::atomic<bool> stopping{false};
std::atomic<int> in_flight{0};
std::atomic<long> abandoned{0};
std::atomic<long> completed{0};

// Written out by hand to keep the field order OpenAI-compatible servers use.
std::string event(const char *field, const std::string &text)
{
    std::string e = R"(data: {"id":"x","object":"chat.completion.chunk","choices":[{"index":0,"delta":{)";
    if (field)
        e += std::string("\"") + field + "\":" + json(text).dump();
    e += field ? R"(},"finish_reason":null}]})" : R"(},"finish_reason":"stop"}]})";
    return e + "\n\n";
}

// One streamed answer; counts as in flight for as long as httplib holds it.
struct Stream
{
    Stream(std::string answer_, std::string thought_, int cps_, long think_ticks_)
        : answer(std::move(answer_)),
          thought(std::move(thought_)),
          cps(cps_),
          think_ticks(think_ticks_)
    {
        ++in_flight;
    }
    ~Stream() { --in_flight; }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Characters due after `ticks` ticks; cumulative so that rates not divisible
    // by 10 keep their average.
    size_t due(long ticks) const { return static_cast<size_t>(ticks) * static_cast<size_t>(cps) / 10; }

    const std::string answer, thought;
    const int cps;
    const long think_ticks;
    const Clock::time_point start = Clock::now();
    long tick = 0;          // events written so far
    size_t answer_at = 0;   // bytes of `answer` sent
    size_t answer_sent = 0; // code points of `answer` sent
    size_t thought_at = 0;  // bytes of `thought` sent
    bool finished = false;
};

// Writes `bytes`; a failed write or a peer that went away means the gateway
// hung up, which is what /abandoned counts.
bool send(httplib::DataSink &sink, const std::string &bytes)
{
    if (sink.is_writable() && sink.write(bytes.data(), bytes.size()))
        return true;
    ++abandoned;
    return false;
}

bool next_event(Stream &s, httplib::DataSink &sink)
{
    if (stopping)
        return false;
    if (s.finished) {
        sink.done();
        ++completed;
        return true;
    }
    // On a fixed schedule from the start, so a late wake-up does not slow the pace.
    ++s.tick;
    std::this_thread::sleep_until(s.start + s.tick * kTick);
    if (stopping)
        return false;
    if (s.tick <= s.think_ticks) {
        const size_t want = s.due(s.tick) - s.due(s.tick - 1);
        const size_t end = ondrel::bench::advance_code_points(s.thought, s.thought_at, want);
        const std::string piece = s.thought.substr(s.thought_at, end - s.thought_at);
        s.thought_at = end;
        return send(sink, event("reasoning_content", piece));
    }
    const long t = s.tick - s.think_ticks;
    const size_t total = ondrel::bench::code_points(s.answer);
    const size_t want = std::min(total, s.due(t)) - s.answer_sent;
    const size_t end = ondrel::bench::advance_code_points(s.answer, s.answer_at, want);
    std::string out = event("content", s.answer.substr(s.answer_at, end - s.answer_at));
    s.answer_at = end;
    s.answer_sent += want;
    if (s.answer_sent == total) {
        out += event(nullptr, {});
        out += "data: [DONE]\n\n";
        s.finished = true;
    }
    return send(sink, out);
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0;
    int delay_ms = 0;
    int stream_cps = 0;
    long answer_chars = -1;
    double think_seconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--delay-ms"))
            delay_ms = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--stream-cps"))
            stream_cps = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--answer-chars"))
            answer_chars = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--think-seconds"))
            think_seconds = std::atof(argv[i + 1]);
    }
    if (stream_cps < 0 || stream_cps > 100000) {
        std::fprintf(stderr, "gateway_fake_upstream: --stream-cps must be 0 to 100000\n");
        return 2;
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
    const long think_ticks = static_cast<long>(think_seconds * 10 + 0.5);
    const std::string thought = ondrel::bench::stream_text(static_cast<size_t>(think_ticks) * stream_cps / 10 + 1);

    httplib::Server server;
    ondrel::gw::test::ListenBacklog backlog(server);
    // A worker per connection: 300 streams held at once, the probes' requests,
    // and connections the gateway keeps alive between calls.
    server.new_task_queue = [] { return new httplib::ThreadPool(400); };
    server.set_keep_alive_max_count(100000);
    server.set_tcp_nodelay(true);
    server.Post("/v1/chat/completions", [&](const httplib::Request &req, httplib::Response &res) {
        const json body = json::parse(req.body, nullptr, false);
        if (stream_cps > 0 && !(body.is_object() && body.value("stream", true) == false)) {
            long chars = answer_chars;
            if (chars < 0) {
                chars = 0;
                if (body.is_object() && body.contains("messages") && body["messages"].is_array()
                    && !body["messages"].empty()) {
                    const json &last = body["messages"].back();
                    if (last.is_object() && last.contains("content") && last["content"].is_string())
                        chars = static_cast<long>(
                            ondrel::bench::code_points(last["content"].get_ref<const std::string &>()));
                }
            }
            auto s = std::make_shared<Stream>(ondrel::bench::stream_text(static_cast<size_t>(std::max(chars, 1L))),
                                              thought, stream_cps, think_ticks);
            res.set_chunked_content_provider("text/event-stream",
                                             [s](size_t, httplib::DataSink &sink) { return next_event(*s, sink); });
            return;
        }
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
    server.Get("/abandoned", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::to_string(abandoned.load()), "text/plain");
    });
    server.Get("/completed", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::to_string(completed.load()), "text/plain");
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
    // Streams still running end at their next tick instead of holding up the pool's join.
    stopping = true;
    server.stop();
    serving.join();
    return 0;
}
