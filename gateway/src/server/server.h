#pragma once
// The libmicrohttpd daemon: where it listens, its connection limits, and the
// callbacks that hand every request to the exchanges.

#include "common/log.h"
#include "config/config.h"
#include "server/client_caps.h"
#include "server/exchange.h"
#include "server/slow_clients.h"
#include "transport/event_loop.h"

#include <microhttpd.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace ondrel::gw {

class Server
{
public:
    Server(const Config &config, ExchangeHost &host, EventLoop &loop, Log log);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and serves on a thread of its own; the bound port, or -1 when the
    // address cannot be bound.
    int start();
    // Idempotent: refuses new requests, ends the calls under way and waits
    // for the server thread.
    void stop();

    // Stops taking connections (the listening socket is closed, so new ones
    // are refused at once), closes those waiting idle for a next request,
    // and lets the requests under way go on; their replies close theirs.
    void drain();

    // Requests between their head and their end.
    size_t in_flight() { return exchanges_.in_flight(); }

private:
    static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                                 const char *upload, size_t *upload_size, void **con_cls);
    static void on_completed(void *cls, MHD_Connection *c, void **con_cls, MHD_RequestTerminationCode toe);
    static void on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code);
    static void *on_request_line(void *cls, const char *uri, MHD_Connection *c);
    static size_t keep_path(void *, MHD_Connection *, char *s);
    void count_connection(MHD_Connection *c, MHD_ConnectionNotificationCode code);

    const Config &config_;
    Log log_;
    ClientCaps caps_;
    std::mutex counted_mutex_;
    std::unordered_map<MHD_Connection *, std::string> counted_; // connections counted in caps_, by address
    SlowClients slow_;
    ExchangeSet exchanges_;
    std::mutex mutex_;
    MHD_Daemon *daemon_ = nullptr;
    bool quiesced_ = false;                    // the listening socket is given up
    MHD_socket listener_ = MHD_INVALID_SOCKET; // given up, closed once the daemon stops
};

} // namespace ondrel::gw
