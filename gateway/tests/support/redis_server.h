/*
 * Runs a redis-server child on loopback and talks to it through hiredis, with a new connection for
 * each command. Construction settles the port and password, then start() spawns the child and
 * polls PING until it answers, so a finished object already takes commands. After kill(), start()
 * may be called again: port and password are kept, so an url() handed out earlier still fits the
 * new process. Pausing and resuming signal the child's pid and need a running child.
 */
#pragma once
// A real redis-server on a free loopback port, as a child process with no
// persistence, and a plain synchronous client to look inside it.

#include "support/child_process.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ondrel::gw::test {

// Binding with the port left at 0 lets the kernel choose one, and getsockname() reads it back. The
// socket is closed before returning so that the server can bind the same number.
inline int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

class RedisServer
{
public:
    // password empty: none asked.
    explicit RedisServer(std::string password = {}, int port = 0)
        : port_(port ? port : free_port()),
          password_(std::move(password))
    {
        start();
    }

    void start()
    {
        // The empty value after --save turns snapshots off. Without daemonizing, the server stays
        // in the spawned process, so signals to the child's pid reach it.
        std::vector<std::string> args{"--port", std::to_string(port_), "--bind", "127.0.0.1",   "--save",
                                      "",       "--appendonly",        "no",     "--daemonize", "no"};
        if (!password_.empty()) {
            args.push_back("--requirepass");
            args.push_back(password_);
        }
        child_ = std::make_unique<ChildProcess>("/usr/bin/redis-server", args, std::vector<std::string>{});
        if (!wait_ready())
            throw std::runtime_error("redis-server did not start");
    }
    // Ends it at once, as a crash would.
    void kill()
    {
        // SIGKILL cannot be caught, so the server runs no shutdown steps. child_ is then null
        // until the next start().
        child_->finish(SIGKILL);
        child_.reset();
    }
    // A stopped process keeps its sockets open, so clients meet silence, not a closed connection.
    void pause() const { ::kill(child_->pid(), SIGSTOP); }
    void resume() const { ::kill(child_->pid(), SIGCONT); }

    int port() const { return port_; }
    std::string url() const
    {
        return "redis://" + (password_.empty() ? "" : ":" + password_ + "@") + "127.0.0.1:" + std::to_string(port_)
            + "/0";
    }

    // One command's reply as text (strings, integers, arrays joined by "\n"); nullopt for nil or failure.
    std::optional<std::string> command(const std::vector<std::string> &argv) const
    {
        redisContext *c = connect();
        if (!c)
            return std::nullopt;
        // These point into argv's strings without copying. Lengths travel separately, so arguments
        // may hold spaces or zero bytes.
        std::vector<const char *> args;
        std::vector<size_t> lens;
        for (const auto &a : argv) {
            args.push_back(a.data());
            lens.push_back(a.size());
        }
        auto *r = static_cast<redisReply *>(
            redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()));
        std::optional<std::string> out;
        if (r)
            out = text(r);
        if (r)
            freeReplyObject(r);
        redisFree(c);
        return out;
    }

private:
    static std::optional<std::string> text(const redisReply *r)
    {
        switch (r->type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        // An error reply comes back as its text too, so a caller must compare the content, as
        // wait_ready() does with "PONG".
        case REDIS_REPLY_ERROR: return std::string(r->str, r->len);
        case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
        case REDIS_REPLY_ARRAY: {
            std::string s;
            // A nil element becomes an empty line, and an empty array gives "", not nullopt.
            for (size_t i = 0; i < r->elements; ++i)
                s += (i ? "\n" : "") + text(r->element[i]).value_or("");
            return s;
        }
        default: return std::nullopt;
        }
    }

    redisContext *connect() const
    {
        const timeval tv{2, 0};
        redisContext *c = redisConnectWithTimeout("127.0.0.1", port_, tv);
        if (!c || c->err) {
            if (c)
                redisFree(c);
            return nullptr;
        }
        // The connect timeout does not cover later reads and writes; this does, so a command to a
        // paused server fails after two seconds.
        redisSetTimeout(c, tv);
        if (!password_.empty()) {
            auto *r = static_cast<redisReply *>(redisCommand(c, "AUTH %s", password_.c_str()));
            if (r)
                freeReplyObject(r);
        }
        return c;
    }

    bool wait_ready() const
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (command({"PING"}) == "PONG")
                return true;
            std::this_thread::sleep_for(10ms); // polling a condition: the server's start
        }
        return false;
    }

    int port_;
    std::string password_;
    std::unique_ptr<ChildProcess> child_;
};

} // namespace ondrel::gw::test
