#include "translate/pacer.h"

#include <algorithm>

namespace ondrel::gw {

Pacer::Pacer(double per_second)
{
    if (per_second > 0)
        interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
}

Clock::time_point Pacer::reserve(Clock::time_point earliest)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A returned slot in the past is no slot: the rate counts from now.
    returned_.erase(returned_.begin(), returned_.lower_bound(earliest));
    if (!returned_.empty()) {
        const Clock::time_point slot = *returned_.begin();
        returned_.erase(returned_.begin());
        return slot;
    }
    const Clock::time_point slot = std::max(earliest, next_);
    if (interval_.count() > 0)
        next_ = slot + interval_;
    return slot;
}

void Pacer::give_back(Clock::time_point slot)
{
    if (interval_.count() <= 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot + interval_ != next_) {
        returned_.insert(slot);
        return;
    }
    // The last slot: the queue shortens, and with it every slot given back
    // right before it.
    next_ = slot;
    while (!returned_.empty() && *returned_.rbegin() + interval_ == next_) {
        next_ = *returned_.rbegin();
        returned_.erase(std::prev(returned_.end()));
    }
}

void Pacer::hold_until(Clock::time_point until)
{
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::max(next_, until);
    // Slots given back within the pause are not to be used.
    returned_.erase(returned_.begin(), returned_.lower_bound(until));
}

} // namespace ondrel::gw
