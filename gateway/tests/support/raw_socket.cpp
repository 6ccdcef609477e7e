/*
 * Opens plain loopback TCP sockets for both ends of a test conversation. The client side connects
 * in its constructor, adds every byte it reads to one buffer, and bounds its reads with a poll
 * against a deadline. The server side binds a port the kernel picks, then accepts on its own
 * thread and hands each connection to the behaviour it was given, which can use the static read
 * and send helpers. The client's send goes through the server's helper too.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ondrel::gw::test {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Reads back the port the kernel chose when the socket was bound to port 0, so the bind must come
// first.
int bound_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace

int closed_port()
{
    // The socket is bound but never listens, and closing it frees the port number that is
    // returned.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int port = bound_port(fd);
    ::close(fd);
    return port;
}

RawClient::RawClient(int port, int receive_buffer)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the TCP window scale is settled during the handshake.
    if (receive_buffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd_);
        // A constructor that throws gets no destructor call, so the descriptor is closed just
        // before this.
        throw std::runtime_error("cannot connect");
    }
}

RawClient::~RawClient()
{
    hang_up();
}

bool RawClient::send(const std::string &bytes)
{
    return RawServer::send_all(fd_, bytes);
}

void RawClient::post(const std::string &path, const std::string &body, const std::string &extra_headers)
{
    send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers
         + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string RawClient::read_until(const std::string &needle, std::chrono::milliseconds timeout)
{
    // One deadline covers all rounds, so a peer that trickles bytes cannot extend the wait. A
    // needle already in seen_ from an earlier read returns at once.
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (seen_.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until
                                                                                - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
}

bool RawClient::wait_closed(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until
                                                                                - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return true; // closed or reset
        // Bytes that arrive before the close are kept, so received() still shows them.
        seen_.append(buf, static_cast<size_t>(n));
    }
}

void RawClient::half_close()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void RawClient::hang_up()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second call, such as the destructor's after an explicit hang-up, do nothing.
    fd_ = -1;
}

RawServer::RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour))
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    port_ = bound_port(fd_);
    ::listen(fd_, 64);
    thread_ = std::thread([this] {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            ++accepted_;
            // The connection is closed once the behaviour returns, so the behaviour must not close
            // it itself.
            behaviour_(c, stopping_);
            ::close(c);
        }
    });
}

RawServer::~RawServer()
{
    // Set before the join, which waits for a running behaviour to return; a long one has to watch
    // this flag. Shutting down the listening socket wakes a blocked accept.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
}

std::string RawServer::read_request(int fd)
{
    std::string seen;
    char buf[4096];
    size_t head_end = std::string::npos;
    while ((head_end = seen.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return {};
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return {};
        seen.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    const size_t at = seen.find("Content-Length: ");
    // A match past the head belongs to the body and is ignored; without the header the length
    // stays 0.
    if (at != std::string::npos && at < head_end)
        length = std::stoul(seen.substr(at + 16));
    // With head_end 100 and length 20, reading goes on until 124 bytes are there, the 4 being the
    // blank line's CRLFs.
    while (seen.size() < head_end + 4 + length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return {};
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return {};
        seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
}

bool RawServer::send_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace ondrel::gw::test
