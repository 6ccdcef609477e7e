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
    const Clock::time_point slot = std::max(earliest, next_);
    if (interval_.count() > 0)
        next_ = slot + interval_;
    return slot;
}

void Pacer::hold_until(Clock::time_point until)
{
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::max(next_, until);
}

} // namespace ondrel::gw
