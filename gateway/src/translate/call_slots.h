#pragma once
// The gateway-wide bound on chat calls, shared fairly between users.

#include "transport/event_loop.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ondrel::gw {

// Calls the chat model is asked at once across the whole gateway. While calls
// wait, a freed slot goes to the waiting user with the fewest calls running,
// taking turns among users with as few: one user's long texts cannot hold
// another's short one behind all of their pieces. A user alone gets every
// slot, and one user's calls start in the order they were asked for.
class CallSlots
{
public:
    // Told, outside any lock, of every call that got its slot and how long it
    // waited for it (0 when one was free).
    using Waited = std::function<void(const std::string &user, std::chrono::duration<double> waited)>;

    explicit CallSlots(size_t max, Waited waited = nullptr);

    // Calls start() now when a slot is free (on this thread), or later when one
    // is released (on the releasing thread). The id lets a waiter leave.
    uint64_t acquire(const std::string &user, std::function<void()> start);
    // A waiter that no longer wants its slot; an id already served is ignored.
    void leave(uint64_t id);
    // A call of `user` ended: its slot passes to the next in turn.
    void release(const std::string &user);
    size_t in_use() const;
    size_t max() const { return max_; }

private:
    struct Waiter
    {
        uint64_t id;
        Clock::time_point since;
        std::function<void()> start;
    };
    struct Share
    {
        size_t running = 0;
        std::deque<Waiter> waiting;
    };

    void forget_if_idle_locked(const std::string &user);

    const size_t max_;
    const Waited waited_;
    mutable std::mutex mutex_;
    size_t in_use_ = 0;
    uint64_t next_id_ = 0;
    std::map<std::string, Share> shares_;             // users with calls running or waiting
    std::deque<std::string> turns_;                   // users with waiters, next turn first
    std::unordered_map<uint64_t, std::string> owner_; // waiter -> its user
};

} // namespace ondrel::gw
