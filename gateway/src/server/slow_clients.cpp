#include "server/slow_clients.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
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

SlowClients::Tracked *SlowClients::find_locked(MHD_Connection *c)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info)
        return nullptr;
    const auto it = tracked_.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->socket_context)));
    return it == tracked_.end() ? nullptr : &it->second;
}

void SlowClients::line_seen(MHD_Connection *c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (Tracked *t = find_locked(c))
        t->begun = true;
}

// Bytes waiting in the socket are the head of a request the client already
// sent (a balancer reusing its connection): closing now would lose it.
void SlowClients::close_if_idle(const Tracked &t)
{
    if (t.stage != Stage::Head || t.begun)
        return;
    char byte = 0;
    const ssize_t n = ::recv(t.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        ::shutdown(t.fd, SHUT_RDWR);
}

void SlowClients::close_idle()
{
    std::lock_guard<std::mutex> lock(mutex_);
    draining_ = true;
    for (const auto &entry : tracked_)
        close_if_idle(entry.second);
}

void SlowClients::enter(MHD_Connection *c, Stage stage)
{
    uint64_t id = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Tracked *t = find_locked(c);
        if (!t || t->stage == stage)
            return;
        id = t->id;
        t->stage = stage;
        if (stage == Stage::Head)
            t->begun = false;
        generation = ++t->generation;
        if (t->timer)
            loop_.cancel_timer(t->timer);
        t->timer = 0;
        if (draining_) {
            // Its reply went out before the drain began, without "Connection: close".
            close_if_idle(*t);
        }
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
