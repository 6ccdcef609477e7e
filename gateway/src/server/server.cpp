#include "server/server.h"

#include "server/reply.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace ondrel::gw {

namespace {

std::optional<sockaddr_storage> resolve_listen(const std::string &host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return std::nullopt;
    sockaddr_storage out{};
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return out;
}

std::vector<AddressRange> trusted_of(const Config &config)
{
    std::string why; // checked with the settings
    return parse_address_ranges(config.trusted_proxies, &why).value_or(std::vector<AddressRange>{});
}

} // namespace

Server::Server(const Config &config, ExchangeHost &host, EventLoop &loop, Log log)
    : config_(config),
      log_(log),
      caps_(config.max_connections_per_client, trusted_of(config)),
      slow_(loop, config.timing.head_deadline, config.timing.body_deadline),
      exchanges_(host, loop, slow_, std::move(log), config, caps_)
{}

Server::~Server()
{
    stop();
}

// No exception may cross libmicrohttpd's C frames: one that escapes is
// logged, and the request gets a 502 when a reply can still be queued.
MHD_Result Server::on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                              const char *upload, size_t *upload_size, void **con_cls)
{
    Server *self = static_cast<Server *>(cls);
    try {
        return self->exchanges_.on_request(c, url, method, upload, upload_size, con_cls);
    } catch (...) {
        log_current_exception(self->log_, "a request");
    }
    try {
        Reply reply = Reply::error(502, "internal error");
        reply.close = true;
        return queue_reply(c, reply) ? MHD_YES : MHD_NO;
    } catch (...) {
        return MHD_NO;
    }
}

void Server::on_completed(void *cls, MHD_Connection *c, void **con_cls, MHD_RequestTerminationCode toe)
{
    Server *self = static_cast<Server *>(cls);
    try {
        self->exchanges_.on_completed(c, con_cls, toe);
    } catch (...) {
        log_current_exception(self->log_, "a request's end");
    }
}

void Server::on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code)
{
    auto *self = static_cast<Server *>(cls);
    try {
        self->slow_.on_connection(c, socket_context, code);
        if (self->caps_.proxied())
            self->count_connection(c, code);
    } catch (...) {
        log_current_exception(self->log_, "a connection notice");
    }
}

// With trusted proxies, connections are capped per address here rather than
// by libmicrohttpd, which cannot leave the proxies out.
void Server::count_connection(MHD_Connection *c, MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        std::string address;
        {
            std::lock_guard<std::mutex> lock(counted_mutex_);
            const auto it = counted_.find(c);
            if (it == counted_.end())
                return;
            address = std::move(it->second);
            counted_.erase(it);
        }
        caps_.leave(address);
        return;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string address = info ? address_text(info->client_addr) : std::string();
    if (address.empty() || caps_.is_trusted(address))
        return;
    if (!caps_.enter(address)) {
        // Closed as libmicrohttpd closes one over its own cap: at once, unread.
        if (const MHD_ConnectionInfo *fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            ::shutdown(fd->connect_fd, SHUT_RDWR);
        return;
    }
    std::lock_guard<std::mutex> lock(counted_mutex_);
    counted_[c] = address;
}

void *Server::on_request_line(void *cls, const char *, MHD_Connection *c)
{
    auto *self = static_cast<Server *>(cls);
    try {
        self->slow_.line_seen(c);
    } catch (...) {
        log_current_exception(self->log_, "a request line");
    }
    return nullptr; // the exchange is made once the head is whole
}

size_t Server::keep_path(void *, MHD_Connection *, char *s)
{
    // Paths are matched and logged exactly as sent: no %-decoding.
    return std::strlen(s);
}

int Server::start()
{
    const auto addr = resolve_listen(config_.listen_host, config_.listen_port);
    if (!addr)
        return -1;
    // The inter-thread channel lets the listening socket be given up while
    // the server thread runs (drain).
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
    if (addr->ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    std::lock_guard<std::mutex> lock(mutex_);
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Server::on_request, this,            //
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr *>(&*addr), //
                               MHD_OPTION_NOTIFY_COMPLETED, &Server::on_completed, this,         //
                               MHD_OPTION_NOTIFY_CONNECTION, &Server::on_connection, this,       //
                               MHD_OPTION_URI_LOG_CALLBACK, &Server::on_request_line, this,      //
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                               caps_.proxied() ? 0u : config_.max_connections_per_client, //
                               MHD_OPTION_UNESCAPE_CALLBACK, &Server::keep_path, nullptr, //
                               MHD_OPTION_CONNECTION_LIMIT, config_.max_connections,      //
                               MHD_OPTION_CONNECTION_TIMEOUT,
                               static_cast<unsigned>(config_.timing.client_timeout.count()), //
                               MHD_OPTION_LISTEN_BACKLOG_SIZE, 512u,                         //
                               MHD_OPTION_END);
    if (!daemon_)
        return -1;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : config_.listen_port;
}

void Server::drain()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!daemon_ || quiesced_)
        return;
    exchanges_.drain();
    quiesced_ = true;
    // The server thread may still hold the listening socket, so it is closed
    // only after the daemon stops; shutting it down now refuses new
    // connections at once, which a load balancer needs to move on.
    listener_ = MHD_quiesce_daemon(daemon_);
    if (listener_ != MHD_INVALID_SOCKET)
        ::shutdown(listener_, SHUT_RDWR);
    // After the listener, so that no connection taken meanwhile is left idle.
    slow_.close_idle();
}

void Server::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!daemon_)
        return;
    if (!quiesced_)
        listener_ = MHD_quiesce_daemon(daemon_);
    // Calls waiting on a back-end are ended and their connections handed
    // back to the server, which may not stop while any is set aside.
    exchanges_.close_all();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listener_ != MHD_INVALID_SOCKET)
        ::close(listener_);
    listener_ = MHD_INVALID_SOCKET;
    quiesced_ = false;
}

} // namespace ondrel::gw
