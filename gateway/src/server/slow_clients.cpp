#include "server/slow_clients.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace ondrel::gw {

using namespace std::chrono_literals;

SlowClients::SlowClients(EventLoop &loop, std::chrono::milliseconds head_deadline,
                         std::chrono::milliseconds body_deadline)
    : loop_(loop),
      head_deadline_(head_deadline),
      body_deadline_(body_deadline),
      sweep_every_(std::clamp(std::min(head_deadline, body_deadline) / 4, 10ms, 1000ms))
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
            sweep_soon_locked();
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
        if (stage != Stage::Served)
            sweep_soon_locked();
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

void SlowClients::sweep_soon_locked()
{
    if (!sweep_timer_)
        sweep_timer_ = loop_.at(Clock::now() + sweep_every_, [this] { sweep(); });
}

// A connection whose request is unfinished, whose client closed its side and
// all of whose bytes were read can never finish. Seen so on two sweeps in a
// row without moving on (the server may just have read its last bytes), it
// is shut down like one past its deadline.
void SlowClients::sweep()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sweep_timer_ = 0;
    std::vector<pollfd> fds;
    std::vector<Tracked *> of;
    for (auto &entry : tracked_)
        if (entry.second.stage != Stage::Served) {
            fds.push_back(pollfd{entry.second.fd, POLLRDHUP, 0});
            of.push_back(&entry.second);
        }
    if (fds.empty())
        return;
    if (::poll(fds.data(), fds.size(), 0) > 0)
        for (size_t i = 0; i < fds.size(); ++i) {
            Tracked &t = *of[i];
            char byte = 0;
            const bool ended = (fds[i].revents & POLLRDHUP) && ::recv(t.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
            if (!ended)
                t.ended_seen = 0;
            else if (t.ended_seen == t.generation + 1)
                ::shutdown(t.fd, SHUT_RDWR);
            else
                t.ended_seen = t.generation + 1;
        }
    sweep_soon_locked();
}

} // namespace ondrel::gw
