#pragma once
// Socket I/O for httplib with fewer system calls. Stock httplib polls before
// every read and write, checks the peer before every write, sends headers and
// body separately and asks the kernel for both addresses on every request:
// about 20 calls per proxied request where 7 do. On a loopback benchmark that
// is most of the gateway's cost, so both sides of the gateway use these.

#include <httplib.h>

#include <string>

namespace ondrel::gw {

// A stream over a connected socket that gathers writes and sends them in one
// call just before it next waits to read (or on flush()), and reads through a
// buffer. Read and write time-outs bound each wait, as in httplib.
class BufferedSocketStream : public httplib::Stream {
public:
    BufferedSocketStream(socket_t sock, time_t read_sec, time_t read_usec, time_t write_sec, time_t write_usec);
    ~BufferedSocketStream() override = default;

    bool is_readable() const override;
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override;
    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return sock_; }

    // Sends what write() gathered. False when the peer is gone or too slow.
    bool flush();
    bool has_buffered_input() const { return pos_ < len_; }
    // The caller saw the socket readable: the next read need not wait first.
    void readable_now() { just_flushed_ = false; }

private:
    bool wait(short events, int timeout_ms) const;

    socket_t sock_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    std::string pending_;
    bool just_flushed_ = false; // a reply cannot be there yet: poll before recv
    char buf_[8192];
    size_t pos_ = 0, len_ = 0;
    mutable bool have_remote_ = false, have_local_ = false;
    mutable std::string remote_ip_, local_ip_;
    mutable int remote_port_ = 0, local_port_ = 0;
};

// httplib::Server with a keep-alive loop over BufferedSocketStream. It also
// waits for the next request without httplib's 1 ms sleep loop, and notices a
// stop() within 100 ms instead of after the keep-alive time-out.
class KeepAliveServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
    bool wait_for_request(const BufferedSocketStream &strm, socket_t sock) const;
};

// Plain-HTTP client over BufferedSocketStream: request headers and body leave
// in one send. (HTTPS uses httplib::SSLClient unchanged.)
class PlainHttpClient : public httplib::ClientImpl {
public:
    using httplib::ClientImpl::ClientImpl;

private:
    bool process_socket(const Socket &socket, std::function<bool(httplib::Stream &strm)> callback) override;
};

} // namespace ondrel::gw
