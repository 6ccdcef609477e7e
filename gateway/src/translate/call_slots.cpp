/*
 * Hands out a fixed number of call slots and queues callers per user once they run out. acquire
 * starts a call or queues it, and release gives the slot straight to a waiter, so in_use_ falls
 * only when nobody waits. A user stands in turns_ exactly once while having waiters. Callbacks run
 * after mutex_ is released, so they may call back into this class.
 */
#include "translate/call_slots.h"

#include <algorithm>

namespace ondrel::gw {

// A limit of 0 would queue every call with none running to release a slot, so it becomes 1.
CallSlots::CallSlots(size_t max, Waited waited) : max_(max == 0 ? 1 : max), waited_(std::move(waited)) {}

uint64_t CallSlots::acquire(const std::string &user, std::function<void()> start)
{
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = ++next_id_;
        Share &share = shares_[user];
        if (in_use_ >= max_) {
            // Only a user's first waiter joins the turns; later ones queue behind it in the user's
            // own share.
            if (share.waiting.empty())
                turns_.push_back(user);
            share.waiting.push_back({id, Clock::now(), std::move(start)});
            owner_.emplace(id, user);
            return id;
        }
        ++in_use_;
        ++share.running;
    }
    if (waited_)
        waited_(user, std::chrono::duration<double>(0));
    start();
    return id;
}

void CallSlots::leave(uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto owner = owner_.find(id);
    // owner_ lists waiters only, so a served or unknown id ends here.
    if (owner == owner_.end())
        return;
    // Copied because the erase below destroys the string.
    const std::string user = owner->second;
    owner_.erase(owner);
    Share &share = shares_[user];
    share.waiting.erase(
        std::find_if(share.waiting.begin(), share.waiting.end(), [id](const Waiter &w) { return w.id == id; }));
    if (share.waiting.empty())
        turns_.erase(std::find(turns_.begin(), turns_.end(), user));
    forget_if_idle_locked(user);
}

void CallSlots::release(const std::string &user)
{
    std::string next_user;
    Waiter next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = shares_.find(user); it != shares_.end() && it->second.running > 0) {
            --it->second.running;
            forget_if_idle_locked(user);
        }
        if (turns_.empty()) {
            if (in_use_ > 0)
                --in_use_;
            return;
        }
        // The slot passes on, to the first in turn of those running fewest.
        auto chosen = turns_.begin();
        // The strict comparison keeps the earlier user on a tie: with A running 3, B 1 and C 1, in
        // that order, B is chosen.
        for (auto it = turns_.begin(); it != turns_.end(); ++it)
            if (shares_[*it].running < shares_[*chosen].running)
                chosen = it;
        next_user = *chosen;
        turns_.erase(chosen);
        Share &share = shares_[next_user];
        next = std::move(share.waiting.front());
        share.waiting.pop_front();
        // From here a leave for this id does nothing, and start will still run.
        owner_.erase(next.id);
        ++share.running;
        if (!share.waiting.empty())
            turns_.push_back(next_user); // its next call waits for its next turn
    }
    if (waited_)
        waited_(next_user, Clock::now() - next.since);
    next.start();
}

size_t CallSlots::in_use() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return in_use_;
}

// The caller holds mutex_. Dropping idle users keeps shares_ from growing with every user ever
// seen.
void CallSlots::forget_if_idle_locked(const std::string &user)
{
    const auto it = shares_.find(user);
    if (it != shares_.end() && it->second.running == 0 && it->second.waiting.empty())
        shares_.erase(it);
}

} // namespace ondrel::gw
