// The vendor pacer on a clock of its own: slots are time points handed in,
// so the spacing is checked exactly, whatever the machine's load.

#include "translate/pacer.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

TEST(Pacer, SlotsAreOneIntervalApartFromWhenTheyAreAskedFor)
{
    Pacer p(5); // 200 ms apart
    EXPECT_EQ(p.reserve(t0), t0);
    EXPECT_EQ(p.reserve(t0), t0 + milliseconds(200));
    EXPECT_EQ(p.reserve(t0 + milliseconds(100)), t0 + milliseconds(400));
    // Asked for after a quiet spell: at once, and the spacing counts from there.
    EXPECT_EQ(p.reserve(t0 + milliseconds(5000)), t0 + milliseconds(5000));
    EXPECT_EQ(p.reserve(t0 + milliseconds(5000)), t0 + milliseconds(5200));
}

TEST(Pacer, ARateOfZeroNeverWaits)
{
    Pacer p(0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p.reserve(t0), t0);
    p.give_back(t0);
    EXPECT_EQ(p.reserve(t0), t0);
}

TEST(Pacer, ASlotGivenBackGoesToTheNextRequest)
{
    {
        // The last slot of the queue: the queue shortens.
        Pacer p(1);
        p.reserve(t0);
        const auto second = p.reserve(t0);
        p.give_back(second);
        EXPECT_EQ(p.reserve(t0), second);
        EXPECT_EQ(p.reserve(t0), t0 + milliseconds(2000));
    }
    {
        // A slot in the middle: taken by the next request, before the queue's end.
        Pacer p(1);
        p.reserve(t0);
        const auto second = p.reserve(t0);
        const auto third = p.reserve(t0);
        p.give_back(second);
        EXPECT_EQ(p.reserve(t0), second);
        EXPECT_EQ(p.reserve(t0), third + milliseconds(1000));
    }
    {
        // Given back from the middle, then the end: both come off the queue's end.
        Pacer p(1);
        p.reserve(t0);
        const auto second = p.reserve(t0);
        const auto third = p.reserve(t0);
        p.give_back(second);
        p.give_back(third);
        EXPECT_EQ(p.reserve(t0), second);
        EXPECT_EQ(p.reserve(t0), third);
        EXPECT_EQ(p.reserve(t0), third + milliseconds(1000));
    }
    {
        // A returned slot that has passed is not sent in: the rate counts from now.
        Pacer p(1);
        p.reserve(t0);
        const auto second = p.reserve(t0);
        p.reserve(t0);
        p.give_back(second);
        EXPECT_EQ(p.reserve(t0 + milliseconds(1500)), t0 + milliseconds(3000));
    }
}

TEST(Pacer, AVendorsPauseHoldsEverySlotBackIncludingReturnedOnes)
{
    Pacer p(1);
    p.reserve(t0);
    const auto second = p.reserve(t0);
    p.reserve(t0);
    p.give_back(second);
    p.hold_until(t0 + milliseconds(10000));
    EXPECT_EQ(p.reserve(t0), t0 + milliseconds(10000));
    EXPECT_EQ(p.reserve(t0), t0 + milliseconds(11000));
}

} // namespace
} // namespace ondrel::gw::test
