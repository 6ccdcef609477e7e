#pragma once
// httplib listens with a backlog of 5 (fixed when the library was built). A
// burst of new connections beyond that is dropped by the kernel and the
// clients retry after a 1 s SYN time-out. Linux lets listen() be called again
// on a listening socket to raise the backlog, so we do that right after bind.

#include <httplib.h>

#include <atomic>
#include <memory>

namespace ondrel::gw {

class ListenBacklog {
public:
    // Installs socket options on `server` (SO_REUSEADDR, and remembers the
    // listening socket). Call before bind_to_port / bind_to_any_port.
    explicit ListenBacklog(httplib::Server &server);
    // Call after a successful bind.
    void raise(int backlog = 512) const;

private:
    std::shared_ptr<std::atomic<int>> fd_;
};

} // namespace ondrel::gw
