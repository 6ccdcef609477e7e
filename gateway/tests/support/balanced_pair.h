#pragma once
// Two real gateways behind Debian's haproxy running the shipped example
// (deploy/haproxy.cfg), sharing a redis-server and a LibreTranslate-shaped
// fake back-end; steady translation load through the balancer; and one
// gateway restarted as an operator would (SIGTERM, wait, start again).
// Used by the rolling-restart test and by its benchmark.

#include "support/child_process.h"
#include "support/fake_upstream.h"
#include "support/redis_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ondrel::gw::test {

// Polls `done` every 20 ms until it holds (true) or `bound` passes (false).
template <typename F>
bool poll_until(F done, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the one occurrence of `from`; throws when there is not exactly one,
// so that a change to the example shows here rather than as a strange failure.
inline void replace_once(std::string &text, const std::string &from, const std::string &to)
{
    const size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
        throw std::runtime_error("the example no longer holds \"" + from + "\" exactly once");
    text.replace(at, from.size(), to);
}

// Figures of the load between two points in time.
struct LoadFigures
{
    size_t ok = 0;
    size_t failed = 0;
    double seconds = 0;
    std::vector<double> latencies_ms; // of the requests that succeeded
    std::vector<std::string> first_failures;

    double per_second() const { return seconds > 0 ? static_cast<double>(ok + failed) / seconds : 0; }
    double percentile(double p) const
    {
        if (latencies_ms.empty())
            return 0;
        std::vector<double> sorted = latencies_ms;
        std::sort(sorted.begin(), sorted.end());
        const size_t i = std::min(sorted.size() - 1,
                                  static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())));
        return sorted[i];
    }
};

// Clients sending translations through the balancer one after another, each on
// a kept-alive connection, with the app's 30 s wait; every answer but a 200
// with code 200 is a failure.
class SteadyLoad
{
public:
    SteadyLoad(int port, size_t clients) : start_(std::chrono::steady_clock::now())
    {
        for (size_t i = 0; i < clients; ++i)
            threads_.emplace_back([this, port, i] { run(port, i); });
    }
    ~SteadyLoad() { stop(); }
    void stop()
    {
        stopping_ = true;
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
    }
    size_t ok() const { return ok_; }
    size_t failed() const { return failed_; }

    // Everything that finished between `from` and `to`.
    LoadFigures between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const
    {
        LoadFigures f;
        f.seconds = std::chrono::duration<double>(to - from).count();
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Done &d : done_) {
            if (d.at < from || d.at > to)
                continue;
            if (d.failure.empty()) {
                ++f.ok;
                f.latencies_ms.push_back(d.ms);
            } else {
                ++f.failed;
                if (f.first_failures.size() < 10)
                    f.first_failures.push_back(d.failure);
            }
        }
        return f;
    }
    LoadFigures all() const { return between(start_, std::chrono::steady_clock::now()); }

private:
    struct Done
    {
        std::chrono::steady_clock::time_point at;
        double ms = 0;
        std::string failure; // empty: it succeeded
    };

    void run(int port, size_t client)
    {
        httplib::Client http("127.0.0.1", port);
        http.set_keep_alive(true);
        http.set_tcp_nodelay(true);
        http.set_connection_timeout(5, 0);
        http.set_read_timeout(30, 0);
        for (size_t n = 0; !stopping_; ++n) {
            // A text of its own each time, so that no answer comes from the shared cache.
            const std::string text = "steady text " + std::to_string(client) + "-" + std::to_string(n);
            const auto sent = std::chrono::steady_clock::now();
            const auto r = http.Post("/gcloud/translate", json{{"content", text}, {"target", "en"}}.dump(),
                                     "application/json");
            Done d;
            d.at = std::chrono::steady_clock::now();
            d.ms = std::chrono::duration<double, std::milli>(d.at - sent).count();
            if (!r)
                d.failure = "no reply: " + httplib::to_string(r.error());
            else if (r->status != 200 || json::parse(r->body, nullptr, false).value("code", 0) != 200)
                d.failure = "HTTP " + std::to_string(r->status) + ": " + r->body;
            (d.failure.empty() ? ok_ : failed_)++;
            std::lock_guard<std::mutex> lock(mutex_);
            done_.push_back(std::move(d));
        }
    }

    const std::chrono::steady_clock::time_point start_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> ok_{0}, failed_{0};
    mutable std::mutex mutex_;
    std::vector<Done> done_;
    std::vector<std::thread> threads_;
};

class BalancedPair
{
public:
    // backend_delay: how long the fake back-end takes per translation, so that
    // calls are under way whenever a gateway is told to stop.
    BalancedPair(std::string gateway_exe, const std::string &deploy_dir, std::chrono::milliseconds backend_delay)
        : exe_(std::move(gateway_exe)),
          backend_(0, 64)
    {
        Canned answer(200, json{{"translatedText", "translated"}}.dump());
        answer.head_delay = backend_delay;
        backend_.respond(answer);

        char dir_template[] = "/tmp/ondrel-balanced-XXXXXX";
        if (!::mkdtemp(dir_template))
            throw std::runtime_error("mkdtemp");
        dir_ = dir_template;
        for (auto &g : gateways_)
            g.port = free_port();
        port_ = free_port();

        // The shipped example as is, but for where things listen and what needs
        // root: the system log (standard output here) and the user haproxy runs as.
        std::string cfg = read_text(deploy_dir + "/haproxy.cfg");
        replace_once(cfg, "bind 127.0.0.1:8787", "bind 127.0.0.1:" + std::to_string(port_));
        replace_once(cfg, "server a 127.0.0.1:8788", "server a 127.0.0.1:" + std::to_string(gateways_[0].port));
        replace_once(cfg, "server b 127.0.0.1:8789", "server b 127.0.0.1:" + std::to_string(gateways_[1].port));
        replace_once(cfg, "stats socket /run/haproxy/admin.sock", "stats socket " + stats_socket());
        replace_once(cfg, "log /dev/log local0", "log stdout format raw local0");
        for (const char *line : {"    user haproxy\n", "    group haproxy\n"})
            replace_once(cfg, line, "");
        std::ofstream(dir_ + "/haproxy.cfg") << cfg;

        for (size_t i = 0; i < gateways_.size(); ++i)
            start(i);
        // Its log goes to a file, read when something failed.
        haproxy_ = std::make_unique<ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec \"$0\" \"$@\" >>" + haproxy_log_path() + " 2>&1", "/usr/sbin/haproxy",
                                     "-db", "-f", dir_ + "/haproxy.cfg"},
            std::vector<std::string>{});
    }
    ~BalancedPair()
    {
        haproxy_.reset();
        for (auto &g : gateways_)
            g.process.reset();
        for (size_t i = 0; i < gateways_.size(); ++i)
            ::unlink(log_path(i).c_str());
        ::unlink((dir_ + "/haproxy.cfg").c_str());
        ::unlink(haproxy_log_path().c_str());
        ::unlink(stats_socket().c_str());
        ::rmdir(dir_.c_str());
    }

    int port() const { return port_; }
    static const char *name(size_t i) { return i == 0 ? "a" : "b"; }
    std::string log(size_t i) const { return read_text(log_path(i)); }
    // haproxy's log lines (one per request, and its servers' ups and downs) holding `needle`.
    std::string haproxy_log(const std::string &needle = {}) const
    {
        std::istringstream all(read_text(haproxy_log_path()));
        std::string out;
        for (std::string line; std::getline(all, line);)
            if (line.find(needle) != std::string::npos)
                out += line + "\n";
        return out;
    }
    const FakeUpstream &backend() const { return backend_; }

    // haproxy's word on a server: "UP", "DOWN", "MAINT", "UP 1/2"...; empty when it cannot tell.
    std::string status(size_t i) const { return stat_field(i, "status"); }
    // Requests haproxy has sent to it so far.
    long sent_to(size_t i) const { return std::atol(stat_field(i, "stot").c_str()); }
    bool wait_up(size_t i, std::chrono::milliseconds bound = 30s) const
    {
        return poll_until([&] { return status(i) == "UP"; }, bound);
    }

    // SIGTERM, wait for the exit: its exit status (-1: still running after `bound`).
    int stop(size_t i, std::chrono::milliseconds bound = 60s)
    {
        const int status = gateways_[i].process->finish(SIGTERM, bound);
        gateways_[i].process.reset();
        return status;
    }
    // Starts it again on its port; false when it did not say it listens.
    bool start(size_t i)
    {
        Gateway &g = gateways_[i];
        const std::vector<std::string> env{
            "ONDREL_TRANSLATOR=libretranslate", "ONDREL_LIBRETRANSLATE_URL=" + backend_.url(),
            "ONDREL_REDIS_URL=" + redis_.url(), "ONDREL_TRUSTED_PROXIES=127.0.0.1",
            "ONDREL_DRAIN_SECONDS=30",
        };
        // The log goes to a file: a pipe nobody reads would fill and stop the gateway.
        g.process = std::make_unique<ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 2>>" + log_path(i), exe_, "--listen",
                                     "127.0.0.1:" + std::to_string(g.port)},
            env);
        return std::atoi(g.process->first_line(20s).c_str()) == g.port;
    }

private:
    struct Gateway
    {
        int port = 0;
        std::unique_ptr<ChildProcess> process;
    };

    std::string stats_socket() const { return dir_ + "/stats.sock"; }
    std::string haproxy_log_path() const { return dir_ + "/haproxy.log"; }
    std::string log_path(size_t i) const { return dir_ + "/gateway-" + name(i) + ".log"; }

    std::string stat_field(size_t i, const std::string &field) const
    {
        const std::string csv = stats();
        std::istringstream lines(csv);
        std::string line;
        std::vector<std::string> columns;
        while (std::getline(lines, line)) {
            std::vector<std::string> cells;
            std::istringstream in(line.rfind("# ", 0) == 0 ? line.substr(2) : line);
            for (std::string cell; std::getline(in, cell, ',');)
                cells.push_back(cell);
            if (line.rfind("# ", 0) == 0) {
                columns = cells;
                continue;
            }
            if (cells.size() < 2 || cells[0] != "gateways" || cells[1] != name(i))
                continue;
            const auto at = std::find(columns.begin(), columns.end(), field);
            if (at != columns.end() && static_cast<size_t>(at - columns.begin()) < cells.size())
                return cells[static_cast<size_t>(at - columns.begin())];
        }
        return {};
    }

    // "show stat" on the stats socket; empty while haproxy does not answer.
    std::string stats() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval bound{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = stats_socket();
        std::copy(path.begin(), path.end(), a.sun_path);
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            const std::string command = "show stat\n";
            if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size())) {
                char buf[8192];
                for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                    out.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(fd);
        return out;
    }

    std::string exe_;
    FakeUpstream backend_;
    RedisServer redis_;
    std::string dir_;
    int port_ = 0;
    std::array<Gateway, 2> gateways_;
    std::unique_ptr<ChildProcess> haproxy_;
};

} // namespace ondrel::gw::test
