// Streamed answers through ondrel-gateway, read the way the app reads them:
// every read has a time-out (30 s translate, 60 s chat) that any byte restarts.
// Raw sockets and poll(), no HTTP library, so nothing buffers or retries for us.
//
//   answer --port P --kind translate|chat --chars N [--read-timeout S] [--label L]
//       One call with an N-character text; the fake upstream answers with as
//       many characters. Reports whether the whole answer arrived and how long
//       it took.
//   load --port P --upstream-port U --pid PID --calls N --chars M [--sample-ms 100] [--settle-ms 2000]
//       N chat calls at once while GET /healthz is timed every sample-ms and the
//       gateway's memory, threads and open files are read from /proc/PID.
//   leave --port P --upstream-port U --after-ms T [--chars N]
//       A chat call whose client closes after T ms; reports how long until the
//       fake upstream saw the gateway hang up (its /abandoned count going up).
//
// Each figure is one line "name: key value key value ..."; the last line is
// "RESULT <mode>: PASS|FAIL".

#include "gateway_stream_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The default end point is evaluated anew at each call, so the one-argument form measures up to
// now.
double ms_since(Clock::time_point t0, Clock::time_point t1 = Clock::now())
{
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Returns a connected, still blocking socket that the caller must close, or -1 with nothing left
// open.
int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without TCP_NODELAY a small write may be held back until earlier data is acknowledged, which
    // would show up in the timings.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// send() may take only part of the bytes, so this repeats from where it stopped. It expects a
// blocking socket: on a non-blocking one a full send buffer (EAGAIN) would count as failure.
// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
bool send_all(int fd, const std::string &bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Connection: close asks the server to close after its reply, which is what ends a reply that has
// neither a length nor chunks. A POST states its Content-Length even when the body is empty.
std::string request(const std::string &method, const std::string &path, int port, const std::string &body = {})
{
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST")
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// A complete HTTP/1.1 response: status and the body with any chunked framing removed.
struct Parsed
{
    bool ok = false;       // head and body are all there (or, unframed, all that came)
    bool complete = false; // framed by length or chunks and complete: no need to wait for the close
    int status = 0;
    std::string body;
};

// Works on all bytes received so far and keeps no state, so callers run it again after each read
// until complete is set. While something is missing it returns with ok false, though status and
// part of a chunked body may already be filled in.
Parsed parse_response(const std::string &raw)
{
    Parsed p;
    const size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0)
        return p;
    // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi starts at index 9 and stops
    // after 200.
    p.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    std::string head = raw.substr(0, head_end);
    // Header names are case-insensitive, so the searches below run on a lower-cased copy; the body
    // is cut from raw and keeps its case.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string rest = raw.substr(head_end + 4);
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        size_t at = 0;
        // Each chunk is a hex size line, the data and a CRLF. For "5\r\nhello\r\n0\r\n\r\n": eol
        // is 1, the data starts at 3, and at moves to 1+2+5+2 = 10, where the size 0 ends the
        // body. Nothing after that last size line is waited for.
        for (;;) {
            const size_t eol = rest.find("\r\n", at);
            if (eol == std::string::npos)
                return p;
            const size_t size = std::strtoul(rest.c_str() + at, nullptr, 16);
            if (size == 0) {
                p.complete = true;
                break;
            }
            // The chunk's data has not all arrived. If just its closing CRLF is missing, at lands
            // past the end of rest, the next find() fails, and the reply again counts as
            // incomplete.
            if (eol + 2 + size > rest.size())
                return p;
            p.body.append(rest, eol + 2, size);
            at = eol + 2 + size + 2;
        }
    } else if (const size_t cl = head.find("content-length:"); cl != std::string::npos) {
        // 15 is the length of "content-length:"; strtoul skips the space after it.
        const size_t len = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        if (rest.size() < len)
            return p;
        p.body = rest.substr(0, len);
        p.complete = true;
    } else {
        // With no framing only the close can end the body, so complete stays false and the caller
        // decides when the reply is over.
        p.body = rest;
    }
    p.ok = true;
    return p;
}

// One short request on a fresh connection, read to the end (bounded by timeout_ms).
Parsed quick(int port, const std::string &method, const std::string &path, int timeout_ms, double *elapsed_ms)
{
    // Taken before connecting, so the elapsed time includes the connection set-up.
    const auto t0 = Clock::now();
    Parsed p;
    const int fd = connect_loopback(port);
    // On this path *elapsed_ms is not written, so the caller has to initialise it.
    if (fd < 0)
        return p;
    std::string raw;
    if (send_all(fd, request(method, path, port))) {
        char buf[4096];
        for (;;) {
            // What is left is counted from t0, so timeout_ms bounds the whole exchange and not
            // each read. When it runs out, p is still the default: ok false, status 0.
            const int left = timeout_ms - static_cast<int>(ms_since(t0));
            pollfd pfd{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, left) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                // At the close or an error, whatever came is parsed; this is how an unframed reply
                // gets accepted.
                p = parse_response(raw);
                break;
            }
            raw.append(buf, static_cast<size_t>(n));
            if (const Parsed done = parse_response(raw); done.complete) {
                p = done;
                break;
            }
        }
    }
    ::close(fd);
    if (elapsed_ms)
        *elapsed_ms = ms_since(t0);
    return p;
}

// Reads a counter that the fake upstream serves as a plain decimal body. Gives -1 if there is no
// complete 200 answer within 2 s.
long fake_counter(int upstream_port, const char *path)
{
    const Parsed p = quick(upstream_port, "GET", path, 2000, nullptr);
    return p.ok && p.status == 200 ? std::atol(p.body.c_str()) : -1;
}

// One call to the gateway, read by poll() with the app's per-read time-out.
struct Call
{
    // expected is the exact text the answer must equal; judge() compares against it.
    std::string path, body, expected;
    bool translate = false;
    std::chrono::milliseconds read_timeout{60000};

    // Open from start() until finish() closes it and sets it back to -1. run_calls() polls only
    // calls whose fd is not negative.
    int fd = -1;
    // All bytes of the reply, head included; read_some() and judge() both parse it from the start.
    std::string raw;
    // last_byte starts out equal to sent, so the wait for the first byte counts as a gap and falls
    // under the read time-out.
    Clock::time_point sent, last_byte, first_byte, ended;
    // done is set by finish() alone. A call that could not connect has broken set but not done.
    bool got_byte = false, done = false, timed_out = false, broken = false;
    double max_gap_ms = 0;

    // Outcome, filled by judge().
    int code = 0;
    size_t chars = 0;
    bool correct = false;
    std::string why;

    // Connects and sends the whole request while the socket blocks, and only then makes it
    // non-blocking, which read_some() needs to be able to drain it without getting stuck. On
    // failure why holds the reason and passed() stays false.
    bool start(int port)
    {
        fd = connect_loopback(port);
        if (fd < 0 || !send_all(fd, request("POST", path, port, body))) {
            broken = true;
            why = "cannot connect or send";
            return false;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // The clock starts once the request is sent, so total_s() leaves out connecting and
        // sending.
        sent = last_byte = Clock::now();
        return true;
    }

    // Reads what is there; false once the call is over.
    bool read_some()
    {
        char buf[16384];
        // Reads until the socket is empty, so one wake-up of poll() takes in all that has arrived.
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                const auto now = Clock::now();
                // The gap has to be taken before last_byte moves on to now.
                max_gap_ms = std::max(max_gap_ms, ms_since(last_byte, now));
                last_byte = now;
                if (!got_byte)
                    first_byte = now;
                got_byte = true;
                raw.append(buf, static_cast<size_t>(n));
                // The reply is over at its last byte; the close may come later.
                if (parse_response(raw).complete) {
                    finish(false);
                    return false;
                }
                continue;
            }
            // Nothing more to read for now; the call goes on.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (n < 0 && errno == EINTR)
                continue;
            // 0 bytes is an orderly close, less than 0 a connection error. An orderly close can
            // still cut an answer short; judge() finds that out by parsing.
            finish(n < 0);
            return false;
        }
    }

    // The app's time-out: no byte for read_timeout ends the call as a failure.
    bool check_timeout(Clock::time_point now)
    {
        if (now - last_byte <= read_timeout)
            return true;
        // The silence that ended the call counts as a gap too, though no byte closed it.
        max_gap_ms = std::max(max_gap_ms, ms_since(last_byte, now));
        // Set before finish(), because judge() returns at once for a timed-out call and so keeps
        // the why given here.
        timed_out = true;
        why = "no byte for " + std::to_string(read_timeout.count() / 1000) + " s";
        finish(false);
        return false;
    }

    // The single end of a started call, whether by reply, error or time-out. broken has to be set
    // before judge(), which picks its reason by it.
    void finish(bool error)
    {
        ended = Clock::now();
        done = true;
        if (error)
            broken = true;
        ::close(fd);
        fd = -1;
        judge();
    }

    // Goes from the outside in: HTTP framing, JSON object, its code, then the text. The first
    // check that fails leaves its reason in why.
    void judge()
    {
        if (timed_out)
            return;
        const Parsed p = parse_response(raw);
        if (!p.ok) {
            why = broken ? "connection error" : "incomplete HTTP response";
            return;
        }
        // With exceptions off, invalid JSON gives a discarded value, for which is_object() is
        // false.
        const json j = json::parse(p.body, nullptr, false);
        if (!j.is_object() || !j.contains("code")) {
            why = "body is not the reply object";
            return;
        }
        // This is the code inside the JSON body, not the HTTP status; if it is not an integer it
        // becomes 0 and the call fails.
        code = j["code"].is_number_integer() ? j["code"].get<int>() : 0;
        // A chat reply has its text directly in msg, a translation in msg.translatedText. The
        // pointer looks into j and is valid only as long as j is.
        const json *msg = j.contains("msg") ? &j["msg"] : nullptr;
        if (translate && msg && msg->is_object() && msg->contains("translatedText"))
            msg = &(*msg)["translatedText"];
        if (code != 200 || !msg || !msg->is_string()) {
            why = "code " + std::to_string(code) + (msg ? ": " + msg->dump() : std::string());
            return;
        }
        const std::string &text = msg->get_ref<const std::string &>();
        // Set even when the text turns out wrong, so a report can tell an answer of the right
        // length from a correct one.
        chars = ondrel::bench::code_points(text);
        correct = text == expected;
        if (!correct)
            why = "answer differs from what the upstream sent";
    }

    bool passed() const { return done && !timed_out && code == 200 && correct; }
    double total_s() const { return ms_since(sent, ended) / 1000; }
};

// Any kind other than "translate" makes a chat call. Nothing is connected yet; start() does that.
Call make_call(const std::string &kind, size_t chars)
{
    Call c;
    const std::string text = ondrel::bench::stream_text(chars);
    c.expected = text; // the fake answers with as many characters of the same text
    if (kind == "translate") {
        c.translate = true;
        c.path = "/gcloud/translate";
        c.body = json{{"content", text}, {"target", "en"}}.dump();
        c.read_timeout = std::chrono::milliseconds(30000);
    } else {
        c.path = "/gcloud/gpt";
        c.body = json{{"question", text}}.dump();
        c.read_timeout = std::chrono::milliseconds(60000);
    }
    return c;
}

// Drives the calls until every one has ended (each by its reply, an error or its time-out).
void run_calls(std::vector<Call> &calls)
{
    // fds[k] belongs to calls[which[k]]. Both lists are rebuilt on every pass, so ended calls drop
    // out.
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (;;) {
        fds.clear();
        which.clear();
        for (size_t i = 0; i < calls.size(); ++i)
            if (!calls[i].done && calls[i].fd >= 0) {
                fds.push_back(pollfd{calls[i].fd, POLLIN, 0});
                which.push_back(i);
            }
        // Calls that never connected have no fd and are passed over, so they cannot keep the loop
        // going.
        if (fds.empty())
            return;
        // Wakes at least every 100 ms even when no byte comes, so that check_timeout() gets its
        // turn; a time-out is therefore noticed up to about 100 ms late.
        const int n = ::poll(fds.data(), fds.size(), 100);
        if (n < 0 && errno != EINTR)
            return;
        // Any event counts, hang-up and error included: the recv() in read_some() then tells which
        // it was.
        for (size_t k = 0; k < fds.size(); ++k)
            if (fds[k].revents)
                calls[which[k]].read_some();
        // Time-outs are checked after the reads, so bytes that came in this round restart the
        // clock first.
        const auto now = Clock::now();
        for (const size_t i : which)
            if (!calls[i].done)
                calls[i].check_timeout(now);
    }
}

// Takes name and value in pairs after the mode. "load --port 8080 --pid" gives only --port, as a
// last name without a value is dropped; of a repeated name the last value holds.
std::map<std::string, std::string> args_of(int argc, char **argv)
{
    std::map<std::string, std::string> a;
    for (int i = 2; i + 1 < argc; i += 2)
        a[argv[i]] = argv[i + 1];
    return a;
}

// Text that is not a number gives 0, not the fallback; main() turns such a value away for the
// ports and the pid.
long arg(const std::map<std::string, std::string> &a, const std::string &key, long fallback)
{
    const auto it = a.find(key);
    return it == a.end() ? fallback : std::atol(it->second.c_str());
}

// ---- answer ---------------------------------------------------------------------------------

int answer_mode(const std::map<std::string, std::string> &a)
{
    const int port = static_cast<int>(arg(a, "--port", 0));
    const std::string kind = a.count("--kind") ? a.at("--kind") : "chat";
    const size_t chars = static_cast<size_t>(arg(a, "--chars", 2000));
    const std::string label = a.count("--label") ? a.at("--label") : kind;
    std::vector<Call> calls{make_call(kind, chars)};
    // Given in seconds, kept in milliseconds; without the option the limit from make_call()
    // stands.
    if (a.count("--read-timeout"))
        calls[0].read_timeout = std::chrono::milliseconds(arg(a, "--read-timeout", 60) * 1000);
    // The result needs no check here: after a failed connect run_calls() returns at once and the
    // report prints why.
    calls[0].start(port);
    run_calls(calls);
    const Call &c = calls[0];
    std::printf("answer %s: arrived %s chars %zu of %zu total_s %.1f first_byte_s %.1f max_gap_s %.1f "
                "read_timeout_s %lld code %d%s%s\n",
                label.c_str(), c.passed() ? "yes" : "no", c.chars, chars, c.total_s(),
                c.got_byte ? ms_since(c.sent, c.first_byte) / 1000 : -1.0, c.max_gap_ms / 1000,
                static_cast<long long>(c.read_timeout.count() / 1000), c.code, c.why.empty() ? "" : " why ",
                c.why.c_str());
    std::printf("RESULT answer %s: %s\n", label.c_str(), c.passed() ? "PASS" : "FAIL");
    return c.passed() ? 0 : 1;
}

// ---- load -----------------------------------------------------------------------------------

struct ProcSample
{
    // -1 means the figure could not be read.
    long rss_kb = -1, hwm_kb = -1, threads = -1, fds = -1;
};

// Memory and threads come from the "name: number" lines of /proc/PID/status, open files from
// counting the entries of /proc/PID/fd.
ProcSample read_proc(int pid)
{
    ProcSample s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    std::string line;
    while (std::getline(status, line)) {
        char name[64];
        // "VmRSS:    5120 kB" gives the name VmRSS and the value 5120. Lines whose value is not a
        // number, such as Name, match only one field and are skipped.
        if (std::sscanf(line.c_str(), "%63[^:]: %ld", name, &value) != 2)
            continue;
        key = name;
        if (key == "VmRSS")
            s.rss_kb = value;
        else if (key == "VmHWM")
            s.hwm_kb = value;
        else if (key == "Threads")
            s.threads = value;
    }
    if (DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        // Counting starts at 0 only once the directory is open; otherwise fds stays -1 and does
        // not pass for a process with no files.
        s.fds = 0;
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++s.fds;
        ::closedir(d);
    }
    return s;
}

void print_proc(const char *when, const ProcSample &s)
{
    std::printf("gateway %s: rss_kb %ld hwm_kb %ld threads %ld fds %ld\n", when, s.rss_kb, s.hwm_kb, s.threads, s.fds);
}

// Times of the /healthz probes in one phase. A failed probe adds its time to ms as well as
// counting in failures.
struct Latencies
{
    std::vector<double> ms;
    int failures = 0;
    void print(const char *what) const
    {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        // Takes the sorted value at index q * n, cut to a whole number: of 20 samples p50 is v[10]
        // and p99 is v[19], the largest. With no samples it gives -1.
        auto at = [&](double q) {
            return v.empty() ? -1.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
        };
        std::printf("healthz %s: p50 %.3f p99 %.3f max %.3f ms samples %zu failures %d\n", what, at(0.50), at(0.99),
                    v.empty() ? -1.0 : v.back(), v.size(), failures);
    }
};

// Measures in three phases: idle for comparison, all calls at once, then a settling time. This
// thread drives the calls while the sampler probes the gateway, and phase tells the sampler where
// a probe belongs.
int load_mode(const std::map<std::string, std::string> &a)
{
    const int port = static_cast<int>(arg(a, "--port", 0));
    const int upstream = static_cast<int>(arg(a, "--upstream-port", 0));
    const int pid = static_cast<int>(arg(a, "--pid", 0));
    const int count = static_cast<int>(arg(a, "--calls", 256));
    const size_t chars = static_cast<size_t>(arg(a, "--chars", 1200));
    const auto sample = std::chrono::milliseconds(arg(a, "--sample-ms", 100));
    const auto settle = std::chrono::milliseconds(arg(a, "--settle-ms", 2000));

    // The sampler runs beside the calls so a busy read loop cannot delay a probe.
    std::mutex mutex;
    // The sampler writes these under the mutex; this thread reads them only after the join.
    Latencies idle, loaded;
    ProcSample peak;
    long max_inflight = 0;
    std::atomic<int> phase{0}; // 0 idle, 1 calls running, 2 after
    std::atomic<bool> quit{false};
    std::thread sampler([&] {
        auto next = Clock::now();
        while (!quit) {
            // Probes follow a fixed timetable: after a slow one, sleep_until() returns at once
            // until the missed times are made up.
            next += sample;
            std::this_thread::sleep_until(next);
            double ms = 0;
            const Parsed p = quick(port, "GET", "/healthz", 5000, &ms);
            const bool ok = p.ok && p.status == 200;
            const ProcSample s = read_proc(pid);
            // Asked only while calls run; the most seen at one time shows how many really reached
            // the upstream together.
            const long inflight = phase == 1 ? fake_counter(upstream, "/inflight") : 0;
            std::lock_guard<std::mutex> lock(mutex);
            // The phase at the end of a probe decides, so one that began idle and ended after the
            // calls started counts as loaded. Probes after the calls are not timed, but still feed
            // the peaks.
            Latencies *into = phase == 0 ? &idle : phase == 1 ? &loaded : nullptr;
            if (into) {
                into->ms.push_back(ms);
                into->failures += !ok;
            }
            // Failed readings are -1 and so cannot lower a peak.
            peak.rss_kb = std::max(peak.rss_kb, s.rss_kb);
            peak.hwm_kb = std::max(peak.hwm_kb, s.hwm_kb);
            peak.threads = std::max(peak.threads, s.threads);
            peak.fds = std::max(peak.fds, s.fds);
            max_inflight = std::max(max_inflight, inflight);
        }
    });

    // At the default 100 ms this gives about 20 idle probes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ProcSample baseline = read_proc(pid);
    // Switched before the first connection, so probes during the opening burst count as loaded.
    phase = 1;
    std::vector<Call> calls;
    calls.reserve(static_cast<size_t>(count));
    const auto t0 = Clock::now();
    // No reply is read until all calls are started. A byte that arrives meanwhile is timed when
    // run_calls() first reads it, so the gaps of early calls can include part of started_in_ms.
    for (int i = 0; i < count; ++i) {
        calls.push_back(make_call("chat", chars));
        calls.back().start(port);
    }
    const double start_ms = ms_since(t0);
    run_calls(calls);
    const double all_s = ms_since(t0) / 1000;
    phase = 2;
    // Gives the gateway time to let go of threads, files and memory before the "after" reading.
    std::this_thread::sleep_for(settle);
    const ProcSample after = read_proc(pid);
    // The sampler finishes the probe it is in and then stops. It has to be joined before this
    // function returns, since it works on local variables by reference.
    quit = true;
    sampler.join();

    int passed = 0, code200 = 0, full = 0, timeouts = 0;
    double max_gap = 0;
    std::vector<double> totals;
    std::map<std::string, int> whys;
    for (const Call &c : calls) {
        passed += c.passed();
        code200 += c.code == 200;
        // Counts answers of the right length whether or not the text is right, so full_length
        // above correct points to altered text.
        full += c.chars == chars;
        timeouts += c.timed_out;
        max_gap = std::max(max_gap, c.max_gap_ms);
        totals.push_back(c.total_s());
        if (!c.why.empty())
            ++whys[c.why];
    }
    // Sorted so that front, middle and back are the minimum, median and maximum; for 256 calls the
    // median is the value at index 128.
    std::sort(totals.begin(), totals.end());
    std::printf("load: calls %d chars %zu started_in_ms %.0f all_done_s %.1f max_inflight_upstream %ld\n", count, chars,
                start_ms, all_s, max_inflight);
    std::printf("load answers: correct %d of %d code200 %d full_length %d read_timeouts %d max_gap_s %.1f "
                "call_s_min %.1f call_s_median %.1f call_s_max %.1f\n",
                passed, count, code200, full, timeouts, max_gap / 1000, totals.front(), totals[totals.size() / 2],
                totals.back());
    for (const auto &w : whys)
        std::printf("load failure: %d x %s\n", w.second, w.first.c_str());
    idle.print("idle");
    loaded.print("during");
    print_proc("baseline", baseline);
    print_proc("peak", peak);
    print_proc("after", after);
    // Needs every answer correct and no failed probe while the calls ran. Failed idle probes are
    // printed but do not decide.
    const bool pass = passed == count && loaded.failures == 0;
    std::printf("RESULT load: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

// ---- leave ----------------------------------------------------------------------------------

int leave_mode(const std::map<std::string, std::string> &a)
{
    const int port = static_cast<int>(arg(a, "--port", 0));
    const int upstream = static_cast<int>(arg(a, "--upstream-port", 0));
    const auto after = std::chrono::milliseconds(arg(a, "--after-ms", 5000));
    const size_t chars = static_cast<size_t>(arg(a, "--chars", 2000));
    // Taken before the call, as the count may already hold hang-ups from earlier runs; only a rise
    // above it counts.
    const long before = fake_counter(upstream, "/abandoned");

    Call c = make_call("chat", chars);
    if (!c.start(port)) {
        std::printf("RESULT leave: FAIL (cannot connect)\n");
        return 1;
    }
    // Read (and drop) what comes until it is time to go, as a client would.
    const auto leave_at = c.sent + after;
    // Ends at leave_at, or sooner if the reply ends or the connection breaks first.
    while (Clock::now() < leave_at) {
        pollfd pfd{c.fd, POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(leave_at - Clock::now()).count());
        // A negative time-out would make poll() wait without limit, so a deadline that has just
        // passed becomes 0.
        if (::poll(&pfd, 1, std::max(left, 0)) > 0) {
            char buf[4096];
            if (::recv(c.fd, buf, sizeof buf, 0) <= 0)
                break;
        }
    }
    ::close(c.fd);
    // The delay is counted from right after the close.
    const auto left_at = Clock::now();
    double delay_ms = -1;
    long now_count = before;
    // Watches for 10 s although only 1 s passes, so that a late hang-up is still reported with its
    // delay and not as "none".
    while (ms_since(left_at) < 10000) {
        now_count = fake_counter(upstream, "/abandoned");
        if (now_count > before) {
            delay_ms = ms_since(left_at);
            break;
        }
        // The pause between two looks also limits how finely the delay can be measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long inflight = fake_counter(upstream, "/inflight");
    const std::string delay = delay_ms < 0 ? std::string("none") : std::to_string(std::lround(delay_ms));
    std::printf(
        "leave after %lld ms: upstream_abandoned_after_ms %s abandoned %ld -> %ld upstream_inflight_after %ld\n",
        static_cast<long long>(after.count()), delay.c_str(), before, now_count, inflight);
    const bool pass = delay_ms >= 0 && delay_ms <= 1000;
    std::printf("RESULT leave: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // send_all() already keeps its own writes from raising SIGPIPE; this covers the others, such
    // as printing to a pipe whose reader has gone.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto a = args_of(argc, argv);
    // A missing or non-numeric option reads as 0, so each mode starts only with the ports and pid
    // it needs; anything else falls through to the usage text.
    if (mode == "answer" && arg(a, "--port", 0) > 0)
        return answer_mode(a);
    if (mode == "load" && arg(a, "--port", 0) > 0 && arg(a, "--upstream-port", 0) > 0 && arg(a, "--pid", 0) > 0)
        return load_mode(a);
    if (mode == "leave" && arg(a, "--port", 0) > 0 && arg(a, "--upstream-port", 0) > 0)
        return leave_mode(a);
    std::fprintf(stderr,
                 "usage: %s answer --port P --kind translate|chat --chars N [--read-timeout S] [--label L]\n"
                 "       %s load --port P --upstream-port U --pid PID [--calls 256] [--chars 1200] [--sample-ms 100] "
                 "[--settle-ms 2000]\n"
                 "       %s leave --port P --upstream-port U [--after-ms 5000] [--chars 2000]\n",
                 argv[0], argv[0], argv[0]);
    // 2 stands for wrong usage, apart from the 1 that a failed measurement returns.
    return 2;
}
