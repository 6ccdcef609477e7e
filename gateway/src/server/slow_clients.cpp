#include "server/slow_clients.h"

#include <sys/socket.h>

namespace ondrel::gw {

SlowClients::SlowClients(EventLoop &loop, std::chrono::milliseconds head_deadline,
                         std::chrono::milliseconds body_deadline)
    : loop_(loop),
      head_deadline_(head_deadline),
      body_deadline_(body_deadline)
{}

void SlowClients::on_connection(MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info)
            return;
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = next_id_++;
            tracked_.emplace(id, Tracked{id, info->connect_fd, Stage::Head, 0});
        }
        *socket_context = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
        arm(id, 0, head_deadline_);
        return;
    }
    // Closed: forget the socket before the server closes it, so a deadline
    // can never reach a later connection that gets the same descriptor.
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(*socket_context));
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = tracked_.find(id);
    if (it == tracked_.end())
        return;
    if (it->second.timer)
        loop_.cancel_timer(it->second.timer);
    tracked_.erase(it);
}

void SlowClients::head_done(MHD_Connection *c)
{
    enter(c, Stage::Body);
}
void SlowClients::body_done(MHD_Connection *c)
{
    enter(c, Stage::Served);
}
void SlowClients::request_done(MHD_Connection *c)
{
    enter(c, Stage::Head);
}

void SlowClients::enter(MHD_Connection *c, Stage stage)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info)
        return;
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->socket_context));
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = tracked_.find(id);
        if (it == tracked_.end() || it->second.stage == stage)
            return;
        it->second.stage = stage;
        generation = ++it->second.generation;
        if (it->second.timer)
            loop_.cancel_timer(it->second.timer);
        it->second.timer = 0;
    }
    if (stage == Stage::Head)
        arm(id, generation, head_deadline_);
    else if (stage == Stage::Body)
        arm(id, generation, body_deadline_);
}

void SlowClients::arm(uint64_t id, uint64_t generation, std::chrono::milliseconds after)
{
    const EventLoop::Id timer = loop_.at(Clock::now() + after, [this, id, generation] { fire(id, generation); });
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = tracked_.find(id);
    if (it != tracked_.end() && it->second.generation == generation)
        it->second.timer = timer;
    else
        loop_.cancel_timer(timer); // the connection moved on (or closed) meanwhile
}

void SlowClients::fire(uint64_t id, uint64_t generation)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = tracked_.find(id);
    if (it == tracked_.end() || it->second.generation != generation)
        return;
    it->second.timer = 0;
    if (it->second.stage != Stage::Served)
        ::shutdown(it->second.fd, SHUT_RDWR);
}

} // namespace ondrel::gw
