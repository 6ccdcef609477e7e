#pragma once
// Spaces a vendor's requests to the rate its plan allows, across every
// request of the gateway: parts of one long text and texts of many users
// alike take the next free slot.

#include "transport/event_loop.h"

#include <mutex>
#include <set>

namespace ondrel::gw {

class Pacer
{
public:
    // per_second 0: no pacing.
    explicit Pacer(double per_second);

    // When the next request may go out, not before `earliest`; the slot is
    // taken. A slot given back earlier is taken first.
    Clock::time_point reserve(Clock::time_point earliest);
    // A slot that will not be used after all (its call was let go, or it lay
    // too far ahead): the next request may have it.
    void give_back(Clock::time_point slot);
    // The vendor asked for a pause: no slot starts before `until`.
    void hold_until(Clock::time_point until);

private:
    std::mutex mutex_;
    Clock::duration interval_{0};
    Clock::time_point next_{};
    std::set<Clock::time_point> returned_; // slots before next_ given back
};

} // namespace ondrel::gw
