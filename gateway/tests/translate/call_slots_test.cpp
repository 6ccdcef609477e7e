// The gateway-wide bound on chat calls, driven by hand: every start() records
// who got a slot, so the order of the grants is checked exactly.

#include "translate/call_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::gw::test {
namespace {

struct Grants
{
    std::vector<std::string> order; // "user:n" in the order slots were given

    std::function<void()> to(const std::string &who)
    {
        return [this, who] { order.push_back(who); };
    }
};

TEST(CallSlots, AUserAloneGetsEverySlotInTheOrderAskedFor)
{
    CallSlots slots(2);
    Grants g;
    for (int i = 1; i <= 5; ++i)
        slots.acquire("ana", g.to("ana:" + std::to_string(i)));
    EXPECT_EQ(g.order, (std::vector<std::string>{"ana:1", "ana:2"}));
    for (int i = 0; i < 3; ++i)
        slots.release("ana");
    EXPECT_EQ(g.order, (std::vector<std::string>{"ana:1", "ana:2", "ana:3", "ana:4", "ana:5"}));
    EXPECT_EQ(slots.in_use(), 2u);
    slots.release("ana");
    slots.release("ana");
    EXPECT_EQ(slots.in_use(), 0u);
}

TEST(CallSlots, AFreedSlotGoesToTheWaitingUserWithFewestRunning)
{
    // The heavy user fills all four slots and queues eight more pieces; the
    // light user's three pieces arrive after them and still go next.
    CallSlots slots(4);
    Grants g;
    for (int i = 1; i <= 12; ++i)
        slots.acquire("heavy", g.to("heavy:" + std::to_string(i)));
    for (int i = 1; i <= 3; ++i)
        slots.acquire("light", g.to("light:" + std::to_string(i)));
    ASSERT_EQ(g.order.size(), 4u);

    slots.release("heavy"); // heavy 3 running, light 0
    slots.release("heavy"); // heavy 2, light 1
    EXPECT_EQ(std::vector<std::string>(g.order.begin() + 4, g.order.end()),
              (std::vector<std::string>{"light:1", "light:2"}));
    // Heavy 1 running, light 2: heavy has fewer and its turn comes.
    slots.release("heavy");
    EXPECT_EQ(g.order.back(), "heavy:5");
    // A light piece ends: light now runs fewer and its last piece goes next.
    slots.release("light");
    EXPECT_EQ(g.order.back(), "light:3");
    // Then the heavy user has the slots to itself again, in its order.
    slots.release("light");
    slots.release("light");
    slots.release("heavy");
    EXPECT_EQ(std::vector<std::string>(g.order.end() - 3, g.order.end()),
              (std::vector<std::string>{"heavy:6", "heavy:7", "heavy:8"}));
    EXPECT_EQ(slots.in_use(), 4u);
}

TEST(CallSlots, UsersWithAsManyRunningTakeTurns)
{
    CallSlots slots(1);
    Grants g;
    slots.acquire("a", g.to("a:1"));
    for (int i = 2; i <= 3; ++i)
        slots.acquire("a", g.to("a:" + std::to_string(i)));
    for (int i = 1; i <= 2; ++i)
        slots.acquire("b", g.to("b:" + std::to_string(i)));
    for (int i = 1; i <= 2; ++i)
        slots.acquire("c", g.to("c:" + std::to_string(i)));
    for (int n = 0; n < 7; ++n) {
        const std::string &last = g.order.back();
        slots.release(last.substr(0, last.find(':')));
    }
    EXPECT_EQ(g.order, (std::vector<std::string>{"a:1", "a:2", "b:1", "c:1", "a:3", "b:2", "c:2"}));
    EXPECT_EQ(slots.in_use(), 0u);
}

TEST(CallSlots, AWaiterThatLeavesIsNeverStartedAndItsTurnPasses)
{
    CallSlots slots(1);
    Grants g;
    slots.acquire("a", g.to("a:1"));
    const uint64_t b1 = slots.acquire("b", g.to("b:1"));
    slots.acquire("c", g.to("c:1"));
    slots.leave(b1);
    slots.leave(b1); // twice: ignored
    slots.release("a");
    EXPECT_EQ(g.order, (std::vector<std::string>{"a:1", "c:1"}));
    slots.release("c");
    EXPECT_EQ(slots.in_use(), 0u);
    // Leaving after being served changes nothing.
    const uint64_t served = slots.acquire("b", g.to("b:2"));
    slots.leave(served);
    EXPECT_EQ(g.order.back(), "b:2");
    EXPECT_EQ(slots.in_use(), 1u);
}

TEST(CallSlots, EveryGrantReportsHowLongItWaited)
{
    std::vector<std::pair<std::string, double>> waits;
    CallSlots slots(1, [&](const std::string &user, std::chrono::duration<double> waited) {
        waits.emplace_back(user, waited.count());
    });
    Grants g;
    slots.acquire("a", g.to("a:1"));
    slots.acquire("b", g.to("b:1"));
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], (std::pair<std::string, double>{"a", 0.0}));
    slots.release("a");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[1].first, "b");
    EXPECT_GE(waits[1].second, 0.0);
}

} // namespace
} // namespace ondrel::gw::test
