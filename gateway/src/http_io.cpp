#include "http_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ondrel::gw {

namespace {

int to_ms(time_t sec, time_t usec) {
    const long long ms = static_cast<long long>(sec) * 1000 + usec / 1000;
    if (ms <= 0)
        return 1;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

void address_of(socket_t sock, bool peer, std::string &ip, int &port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr *>(&addr), &len)
                        : ::getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len);
    if (rc != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

} // namespace

BufferedSocketStream::BufferedSocketStream(socket_t sock, time_t read_sec, time_t read_usec, time_t write_sec,
                                           time_t write_usec)
    : sock_(sock), read_timeout_ms_(to_ms(read_sec, read_usec)), write_timeout_ms_(to_ms(write_sec, write_usec)) {}

bool BufferedSocketStream::wait(short events, int timeout_ms) const {
    pollfd p{sock_, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r >= 0)
            return r > 0;
        if (errno != EINTR)
            return false;
    }
}

bool BufferedSocketStream::is_readable() const { return pos_ < len_ || wait(POLLIN, read_timeout_ms_); }

ssize_t BufferedSocketStream::read(char *ptr, size_t size) {
    if (pos_ == len_) {
        if (!pending_.empty()) {
            if (!flush())
                return -1;
        }
        // Right after sending, the answer cannot be there yet; otherwise try
        // first and wait only when there is nothing.
        ssize_t n = -1;
        if (!just_flushed_)
            n = ::recv(sock_, buf_, sizeof buf_, MSG_DONTWAIT);
        if (n < 0 && (just_flushed_ || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            just_flushed_ = false;
            if (!wait(POLLIN, read_timeout_ms_))
                return -1;
            do
                n = ::recv(sock_, buf_, sizeof buf_, 0);
            while (n < 0 && errno == EINTR);
        }
        if (n <= 0)
            return n;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
    }
    const size_t take = size < len_ - pos_ ? size : len_ - pos_;
    std::memcpy(ptr, buf_ + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
}

ssize_t BufferedSocketStream::write(const char *ptr, size_t size) {
    pending_.append(ptr, size);
    // Large bodies go out as they come instead of piling up.
    if (pending_.size() >= 64 * 1024 && !flush())
        return -1;
    return static_cast<ssize_t>(size);
}

bool BufferedSocketStream::flush() {
    size_t off = 0;
    while (off < pending_.size()) {
        const ssize_t n = ::send(sock_, pending_.data() + off, pending_.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, write_timeout_ms_))
            continue;
        pending_.clear();
        return false;
    }
    if (off > 0)
        just_flushed_ = true;
    pending_.clear();
    return true;
}

void BufferedSocketStream::get_remote_ip_and_port(std::string &ip, int &port) const {
    if (!have_remote_) {
        address_of(sock_, true, remote_ip_, remote_port_);
        have_remote_ = true;
    }
    ip = remote_ip_;
    port = remote_port_;
}

void BufferedSocketStream::get_local_ip_and_port(std::string &ip, int &port) const {
    if (!have_local_) {
        address_of(sock_, false, local_ip_, local_port_);
        have_local_ = true;
    }
    ip = local_ip_;
    port = local_port_;
}

bool KeepAliveServer::wait_for_request(const BufferedSocketStream &strm, socket_t sock) const {
    if (strm.has_buffered_input())
        return true; // pipelined
    using namespace std::chrono;
    const auto until = steady_clock::now() + seconds(keep_alive_timeout_sec_);
    for (;;) {
        if (svr_sock_ == INVALID_SOCKET)
            return false; // stopping
        const auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{sock, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
        if (r > 0)
            return true; // data or EOF; process_request tells which
        if (r < 0 && errno != EINTR)
            return false;
    }
}

bool KeepAliveServer::process_and_close_socket(socket_t sock) {
    BufferedSocketStream strm(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
    bool ret = false;
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
        if (!wait_for_request(strm, sock))
            break;
        strm.readable_now();
        bool closed = false;
        ret = process_request(strm, count == 1, closed, nullptr);
        if (!strm.flush())
            ret = false;
        if (!ret || closed)
            break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

bool PlainHttpClient::process_socket(const Socket &socket, std::function<bool(httplib::Stream &strm)> callback) {
    BufferedSocketStream strm(socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                              write_timeout_usec_);
    const bool ok = callback(strm);
    return strm.flush() && ok;
}

} // namespace ondrel::gw
