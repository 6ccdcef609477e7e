#pragma once
// Bare sockets for what an HTTP library will not do: a client that sends
// malformed bytes or hangs up at will, and a back-end that misbehaves on the
// wire. Every wait is bounded.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace ondrel::gw::test {

// A loopback port with nothing listening: bound once, then released.
int closed_port();

// A client connection to 127.0.0.1:port.
class RawClient
{
public:
    // Throws when it cannot connect. A receive buffer (bytes) makes a slow
    // reader: the kernel then holds little of what the server sends.
    explicit RawClient(int port, int receive_buffer = 0);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // False once the peer no longer takes bytes.
    bool send(const std::string &bytes);
    void post(const std::string &path, const std::string &body, const std::string &extra_headers = {});
    // Reads until `needle` arrived, the peer closed, or `timeout` passed; returns all read so far.
    std::string read_until(const std::string &needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the peer closes (true) or `timeout` passes (false).
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const std::string &received() const { return seen_; }
    void hang_up();
    // Ends our side only (shutdown(SHUT_WR)): the request is out, the reply still read.
    void half_close();

private:
    int fd_ = -1;
    std::string seen_;
};

// A back-end on 127.0.0.1 that runs `behaviour` on each accepted connection,
// one at a time. `stopping` turns true when the server is destroyed.
class RawServer
{
public:
    using Behaviour = std::function<void(int fd, const std::atomic<bool> &stopping)>;

    explicit RawServer(Behaviour behaviour);
    ~RawServer();
    int port() const { return port_; }
    int accepted() const { return accepted_; }

    // Helpers for behaviours: the next request head (up to and including the
    // blank line) and its Content-Length body; empty when the peer closed.
    static std::string read_request(int fd);
    static bool send_all(int fd, const std::string &bytes);

private:
    Behaviour behaviour_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace ondrel::gw::test
