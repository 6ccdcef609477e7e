#include "server/server.h"

#include "server/reply.h"

#include <netdb.h>
#include <sys/socket.h>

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

// No exception may cross libmicrohttpd's C frames: one that escapes is
// logged, and the request gets a 502 when a reply can still be queued.
void log_escaped(const Log &log, const char *where)
{
    try {
        throw;
    } catch (const nlohmann::json::exception &e) {
        // Its text can quote the request; the id says enough.
        log.line(std::string("internal error in ") + where + ": JSON exception " + std::to_string(e.id));
    } catch (const std::exception &e) {
        log.line(std::string("internal error in ") + where + ": " + e.what());
    } catch (...) {
        log.line(std::string("internal error in ") + where);
    }
}

} // namespace

Server::Server(const Config &config, ExchangeHost &host, EventLoop &loop, Log log)
    : config_(config),
      log_(log),
      slow_(loop, config.timing.head_deadline, config.timing.body_deadline),
      exchanges_(host, loop, slow_, std::move(log), config)
{}

Server::~Server()
{
    stop();
}

MHD_Result Server::on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                              const char *upload, size_t *upload_size, void **con_cls)
{
    Server *self = static_cast<Server *>(cls);
    try {
        return self->exchanges_.on_request(c, url, method, upload, upload_size, con_cls);
    } catch (...) {
        log_escaped(self->log_, "a request");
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
        log_escaped(self->log_, "a request's end");
    }
}

void Server::on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code)
{
    Server *self = static_cast<Server *>(cls);
    try {
        self->slow_.on_connection(c, socket_context, code);
    } catch (...) {
        log_escaped(self->log_, "a connection notice");
    }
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
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (addr->ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    std::lock_guard<std::mutex> lock(mutex_);
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Server::on_request, this,                  //
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr *>(&*addr),       //
                               MHD_OPTION_NOTIFY_COMPLETED, &Server::on_completed, this,               //
                               MHD_OPTION_NOTIFY_CONNECTION, &Server::on_connection, this,             //
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, config_.max_connections_per_client, //
                               MHD_OPTION_UNESCAPE_CALLBACK, &Server::keep_path, nullptr,              //
                               MHD_OPTION_CONNECTION_LIMIT, config_.max_connections,                   //
                               MHD_OPTION_CONNECTION_TIMEOUT,
                               static_cast<unsigned>(config_.timing.client_timeout.count()), //
                               MHD_OPTION_LISTEN_BACKLOG_SIZE, 512u,                         //
                               MHD_OPTION_END);
    if (!daemon_)
        return -1;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : config_.listen_port;
}

void Server::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!daemon_)
        return;
    MHD_quiesce_daemon(daemon_);
    // Calls waiting on a back-end are ended and their connections handed
    // back to the server, which may not stop while any is set aside.
    exchanges_.close_all();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

} // namespace ondrel::gw
