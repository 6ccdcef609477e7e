// The shipped time limits against the app's own waits. The app gives up on a
// read after 30 s (translation) or 60 s (improvement/chat) without a byte, and
// any byte restarts that wait. Every test runs the gateway with its shipped
// Timing, shrunk by one factor, and a client that waits exactly like the app,
// shrunk by the same factor, with a deadline of its own so a missing limit
// fails the test instead of hanging it.

#include "config/settings.h"
#include "support/fake_upstream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondrel::gw::test {
namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// 30 s of the app's time take 0.9 s here.
constexpr double kTimeScale = 0.03;

Ms scaled(Ms real)
{
    return Ms(std::llround(static_cast<double>(real.count()) * kTimeScale));
}

// The gateway as shipped: default Timing, every limit multiplied by the time
// scale, and only the given flags on top.
Config shipped_config(const std::vector<std::string> &flags)
{
    std::vector<std::string> args{"ondrel-gateway"};
    args.insert(args.end(), flags.begin(), flags.end());
    const std::string scale = std::to_string(kTimeScale);
    // Only the time scale comes from the "environment": the process's own is ignored.
    CommandLine cl = parse_command_line(args, [&scale](const char *name) -> std::optional<std::string> {
        if (std::string(name) == "ONDREL_TIME_SCALE")
            return scale;
        return std::nullopt;
    });
    if (cl.action != CommandLine::Action::Run)
        throw std::runtime_error("bad test flags: " + cl.message);
    cl.config.startup_check = false; // keeps the fake's request list to the calls under test
    return cl.config;
}

// What the app's client saw of one call.
struct AppRead
{
    bool complete = false;
    std::string gave_up; // why the client stopped before the reply was complete
    int status = 0;
    std::string body; // de-chunked
    json reply;       // the object the app parses, leading white space skipped
    Ms longest_wait{0};
    Ms elapsed{0}; // from the request to the end of the reply (or giving up)

    std::string describe() const
    {
        return "status " + std::to_string(status) + ", longest wait " + std::to_string(longest_wait.count())
            + " ms, elapsed " + std::to_string(elapsed.count()) + " ms"
            + (gave_up.empty() ? std::string() : ", gave up: " + gave_up) + ", body [" + body.substr(0, 300) + "]";
    }
};

// Decodes a chunked body; true once its last chunk arrived.
bool dechunk(const std::string &raw, std::string *out)
{
    out->clear();
    size_t pos = 0;
    for (;;) {
        const size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos)
            return false;
        const size_t size = std::strtoul(raw.substr(pos, eol - pos).c_str(), nullptr, 16);
        if (size == 0)
            return raw.find("\r\n\r\n", eol) != std::string::npos;
        if (raw.size() < eol + 2 + size + 2)
            return false;
        out->append(raw, eol + 2, size);
        pos = eol + 2 + size + 2;
    }
}

// Posts `body` and reads the reply as the app does: each read waits at most
// `per_read` (the first one counted from the request), and the client gives
// up altogether at `deadline` after the request.
AppRead app_call(int port, const std::string &path, const json &body, Ms per_read, Ms deadline)
{
    AppRead out;
    std::string raw;
    const auto start = SteadyClock::now();
    const auto finish = [&](std::string why) {
        out.gave_up = std::move(why);
        out.elapsed = std::chrono::duration_cast<Ms>(SteadyClock::now() - start);
        if (raw.rfind("HTTP/1.1 ", 0) == 0)
            out.status = std::atoi(raw.c_str() + 9);
        if (out.complete)
            out.reply = json::parse(out.body, nullptr, false);
        return out;
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return finish("no socket");
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        return finish("cannot connect");
    const std::string payload = body.dump();
    const std::string request = "POST " + path
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: "
        + std::to_string(payload.size()) + "\r\n\r\n" + payload;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return finish("cannot send");

    auto last_byte = start;
    const auto give_up_at = start + deadline;
    for (;;) {
        const auto wait_until = std::min(last_byte + per_read, give_up_at);
        const auto now = SteadyClock::now();
        if (now >= wait_until)
            return finish(wait_until == give_up_at ? "its own deadline passed" : "a read waited out");
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wait_until - now);
        const timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        pollfd p{fd, POLLIN, 0};
        if (::ppoll(&p, 1, &ts, nullptr) <= 0)
            continue; // time-out or signal: the checks above decide
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return finish("the connection closed before the reply was complete");
        const auto got = SteadyClock::now();
        out.longest_wait = std::max(out.longest_wait, std::chrono::duration_cast<Ms>(got - last_byte));
        last_byte = got;
        raw.append(buf, static_cast<size_t>(n));

        const size_t head_end = raw.find("\r\n\r\n");
        if (head_end == std::string::npos)
            continue;
        std::string head = raw.substr(0, head_end);
        for (char &c : head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string rest = raw.substr(head_end + 4);
        if (head.find("transfer-encoding: chunked") != std::string::npos) {
            out.complete = dechunk(rest, &out.body);
        } else if (const size_t length = head.find("content-length:"); length != std::string::npos) {
            out.body = rest;
            out.complete = rest.size() >= std::strtoul(head.c_str() + length + 15, nullptr, 10);
        }
        if (out.complete)
            return finish({});
    }
}

// Runs `attempt`, which starts its own back-end and gateway and calls like the app,
// until the app read a whole reply, at most three times. A loaded machine only ever
// makes the gateway's bytes later: a limit that truly leaves the app waiting out a
// read (or past the test's own deadline) does so on every attempt, while a machine
// that held the gateway up once seldom does it three times running.
template <typename Attempt>
AppRead in_time(Attempt attempt)
{
    AppRead r;
    for (int i = 0; i < 3; ++i) {
        r = attempt();
        if (r.complete || (r.gave_up != "a read waited out" && r.gave_up != "its own deadline passed"))
            break;
    }
    return r;
}

// A slow model: one word per (scaled) second of the app's time.
struct SlowAnswer
{
    std::vector<Piece> pieces;
    std::string text;
};

SlowAnswer slow_answer(Ms lasting)
{
    SlowAnswer a;
    const Ms every = scaled(std::chrono::seconds(1));
    for (int i = 0; every * i < lasting; ++i) {
        const std::string word = (i ? " w" : "w") + std::to_string(i);
        a.text += word;
        a.pieces.push_back({every, sse_delta({{"content", word}})});
    }
    a.pieces.push_back({0ms, sse_finish()});
    a.pieces.push_back({0ms, kSseDone});
    return a;
}

// Output that never ends by itself (well past any test's deadline): model
// deltas, or for LibreTranslate a JSON reply whose leading white space goes on.
Canned endless_reply(bool llm)
{
    const Piece piece{scaled(std::chrono::seconds(1)), llm ? sse_delta({{"content", "more "}}) : std::string(" ")};
    return Canned::streamed(std::vector<Piece>(10000, piece), true, llm ? "text/event-stream" : "application/json");
}

// Every back-end at the one fake; `translator` answers /gcloud/translate.
std::vector<std::string> backend_flags(const FakeUpstream &backend, const std::string &translator)
{
    return {
        "--llm-url",
        backend.url("/v1"), //
        "--llm-model",
        "m", //
        "--libretranslate-url",
        backend.url(), //
        "--translator",
        translator,
    };
}

bool is_translate(const std::string &path)
{
    return path == "/gcloud/translate";
}

json request_for(const std::string &path)
{
    return is_translate(path) ? json{{"content", "a long text"}, {"target", "en"}} : json{{"question", "improve this"}};
}

TEST(AppWaits, SlowSteadyAnswerNeverLeavesTheAppWaitingOutARead)
{
    const struct
    {
        const char *path;
        std::chrono::seconds app_wait;
    } cases[] = {{"/gcloud/translate", 30s}, {"/gcloud/gpt", 60s}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const Ms wait = scaled(c.app_wait);
        // Writing steadily for three of the app's waits.
        const SlowAnswer answer = slow_answer(3 * wait);
        const AppRead r = in_time([&] {
            FakeUpstream llm;
            llm.respond(Canned::streamed(answer.pieces));
            RunningGateway gw(shipped_config(backend_flags(llm, "llm")));
            return app_call(gw.port(), c.path, request_for(c.path), wait, 5 * wait);
        });
        EXPECT_TRUE(r.complete) << r.describe();
        if (!r.complete)
            continue;
        EXPECT_LT(r.longest_wait, wait) << r.describe();
        EXPECT_EQ(r.status, 200) << r.describe();
        EXPECT_EQ(r.reply["code"], 200) << r.describe();
        EXPECT_EQ(is_translate(c.path) ? r.reply["msg"]["translatedText"] : r.reply["msg"], answer.text)
            << r.describe();
    }
}

TEST(AppWaits, SilentBackendIsAnsweredWithinOneWaitOfTheApp)
{
    // The wait is counted from the request, not from the space sent on
    // committing: after a back-end's last byte the gateway may send a space at
    // once, so its whole idle limit can fall into a single wait of the app.
    // The chat model is waited for until its first byte (120 s, a model being
    // loaded) with the app kept alive, so no single wait of the app runs out.
    const struct
    {
        const char *path;
        const char *translator;
        std::chrono::seconds app_wait;
        std::chrono::seconds answered_within; // counted from the request
    } cases[] = {
        {"/gcloud/translate", "llm", 30s, 120s + 30s},
        {"/gcloud/translate", "libretranslate", 30s, 30s},
        {"/gcloud/gpt", "llm", 60s, 120s + 60s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.translator);
        const Ms wait = scaled(c.app_wait);
        const AppRead r = in_time([&] {
            FakeUpstream backend;
            backend.respond(Canned::hanging());
            RunningGateway gw(shipped_config(backend_flags(backend, c.translator)));
            return app_call(gw.port(), c.path, request_for(c.path), wait, scaled(c.answered_within));
        });
        EXPECT_TRUE(r.complete) << r.describe();
        if (!r.complete)
            continue;
        EXPECT_LT(r.longest_wait, wait) << r.describe();
        EXPECT_EQ(r.reply["code"], 504) << r.describe();
    }
}

TEST(AppWaits, HungVendorInAChainHandsTheTextOnWithinTheAppsWaits)
{
    // The first vendor takes the request and never answers; its whole time
    // limit passes before the chain moves on. The next one thinks for 10 s
    // before it answers: moving on must keep the app's connection alive, or
    // the app gives up 30 s after the space sent on committing.
    const Ms wait = scaled(30s);
    size_t hung_calls = 0, next_calls = 0;
    const AppRead r = in_time([&] {
        FakeUpstream hung, next;
        hung.respond(Canned::hanging());
        Canned thinking(200, R"({"choices":[{"message":{"content":"from the model"},"finish_reason":"stop"}]})");
        thinking.head_delay = scaled(10s);
        next.respond(thinking);
        RunningGateway gw(shipped_config({"--libretranslate-url", hung.url(), "--llm-url", next.url("/v1"),
                                          "--llm-model", "m", "--translator", "libretranslate,llm"}));
        const AppRead read = app_call(gw.port(), "/gcloud/translate", request_for("/gcloud/translate"), wait, 4 * wait);
        hung_calls = hung.count();
        next_calls = next.count();
        return read;
    });
    ASSERT_TRUE(r.complete) << r.describe();
    EXPECT_EQ(r.reply, (json{{"code", 200}, {"msg", {{"translatedText", "from the model"}}}})) << r.describe();
    EXPECT_EQ(hung_calls, 1u);
    EXPECT_EQ(next_calls, 1u);
}

TEST(CallCap, EndlessWritingEndsAtTheCap)
{
    // The cap is set through the documented flag, past both of the app's
    // waits; LibreTranslate's whole call has 25 s, whatever the flag says.
    // The client's own deadline only keeps a missing cap from hanging the
    // test: a cap not applied lets the call run on to the next one (the
    // shipped 600 s or, for LibreTranslate, the flag's five minutes), far
    // past that deadline.
    const struct
    {
        const char *path;
        const char *translator;
        int max_call_seconds; // the flag
        std::chrono::seconds cap;
        std::chrono::seconds app_wait;
    } cases[] = {
        {"/gcloud/translate", "llm", 70, 70s, 30s},
        {"/gcloud/gpt", "llm", 70, 70s, 60s},
        {"/gcloud/translate", "libretranslate", 300, 25s, 30s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.translator);
        const Ms cap = scaled(c.cap);
        bool abandoned = false;
        const AppRead r = in_time([&] {
            FakeUpstream backend;
            backend.respond(endless_reply(std::string(c.translator) == "llm"));
            std::vector<std::string> flags = backend_flags(backend, c.translator);
            flags.insert(flags.end(), {"--max-call-seconds", std::to_string(c.max_call_seconds)});
            RunningGateway gw(shipped_config(flags));
            const AppRead read = app_call(gw.port(), c.path, request_for(c.path), scaled(c.app_wait), cap + 5s);
            // The back-end call was ended, not left running.
            abandoned = read.complete && backend.wait_for_abandoned(1);
            return read;
        });
        EXPECT_TRUE(r.complete) << r.describe();
        if (!r.complete)
            continue;
        EXPECT_EQ(r.reply["code"], 504) << r.describe();
        EXPECT_GE(r.elapsed, cap) << r.describe();
        EXPECT_TRUE(abandoned);
    }
}

} // namespace
} // namespace ondrel::gw::test
