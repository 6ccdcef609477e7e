#include "listen.h"

#include <sys/socket.h>

namespace ondrel::gw {

ListenBacklog::ListenBacklog(httplib::Server &server) : fd_(std::make_shared<std::atomic<int>>(-1)) {
    auto fd = fd_;
    server.set_socket_options([fd](socket_t sock) {
        // SO_REUSEADDR lets a restart bind while old connections linger in
        // TIME_WAIT. No SO_REUSEPORT: a second instance on the same port must fail.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        fd->store(sock);
    });
}

void ListenBacklog::raise(int backlog) const {
    const int sock = fd_->load();
    if (sock >= 0)
        ::listen(sock, backlog);
}

} // namespace ondrel::gw
