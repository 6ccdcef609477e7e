#pragma once
// Spaces a vendor's requests to the rate its plan allows, across every
// request of the gateway: parts of one long text and texts of many users
// alike take the next free slot.

#include "transport/event_loop.h"

#include <mutex>

namespace ondrel::gw {

class Pacer
{
public:
    // per_second 0: no pacing.
    explicit Pacer(double per_second);

    // When the next request may go out, not before `earliest`; the slot is
    // taken.
    Clock::time_point reserve(Clock::time_point earliest);
    // The vendor asked for a pause: no slot starts before `until`.
    void hold_until(Clock::time_point until);

private:
    std::mutex mutex_;
    Clock::duration interval_{0};
    Clock::time_point next_{};
};

} // namespace ondrel::gw
