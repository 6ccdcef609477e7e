// Each user's counts in fixed windows on the wall clock: which limit refuses,
// in what words, when it frees, and that nothing refused is counted.

#include "api/user_limits.h"
#include "support/users.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

using namespace std::chrono_literals;

// At most two units are shown and a zero one is left out. From an hour up, seconds are dropped:
// 86399 s is 23 h 59 min 59 s and reads "23 h 59 min".
TEST(UserLimitsText, WaitsReadAsAPersonWouldSayThem)
{
    const struct
    {
        long s;
        const char *text;
    } cases[] = {{1, "1 s"},    {59, "59 s"},        {60, "1 min"},         {61, "1 min 1 s"}, {3599, "59 min 59 s"},
                 {3600, "1 h"}, {3660, "1 h 1 min"}, {86399, "23 h 59 min"}};
    for (const auto &c : cases)
        EXPECT_EQ(wait_text(std::chrono::seconds(c.s)), c.text) << c.s;
}

// Rounding up keeps a client from coming back too early: 1001 ms gives 2 s. Even 0 ms gives 1 s,
// so nobody is told to retry after no time.
TEST(UserLimitsText, AWaitIsWholeSecondsRoundedUpAndNeverNone)
{
    const struct
    {
        long ms, s;
    } cases[] = {{0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {40000, 40}, {86380000, 86380}};
    for (const auto &c : cases)
        EXPECT_EQ(seconds_until(std::chrono::milliseconds(c.ms)).count(), c.s) << c.ms;
}

// A window's number is the time divided by its length, and what is left is the length minus the
// remainder. 1772323220000 / 60000 is 29538720 with 20000 over, which leaves 40000 ms. A time
// exactly on a boundary belongs to the new window, with all of it left. A length of 0 counts as 1
// ms, so the division stays possible.
TEST(UserLimits, WindowsAreTheMinuteAndTheUtcDayOfTheWallClock)
{
    const struct
    {
        const char *when;
        int64_t at_ms;  // since 1970
        long minute_ms; // the rate window
        int64_t minute, day;
        long minute_left, day_left;
    } cases[] = {
        {"2026-03-01T00:00:20Z", 1772323220000, 60000, 29538720, 20513, 40000, 86380000},
        {"2026-03-01T00:00:00Z", 1772323200000, 60000, 29538720, 20513, 60000, 86400000},
        {"2026-02-28T23:59:59.999Z", 1772323199999, 60000, 29538719, 20512, 1, 1},
        {"a window of a second", 1772323220500, 1000, 1772323220, 20513, 500, 86379500},
        {"no window at all is one of a millisecond", 1772323220500, 0, 1772323220500, 20513, 1, 86379500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        TestClock clock;
        *clock.ms = c.at_ms;
        const UserLimits limits(LimitSettings{2, 12, std::chrono::milliseconds(c.minute_ms)}, clock.fn());
        const UserLimits::Windows w = limits.windows();
        EXPECT_EQ(w.minute, c.minute);
        EXPECT_EQ(w.day, c.day);
        EXPECT_EQ(w.minute_left.count(), c.minute_left);
        EXPECT_EQ(w.day_left.count(), c.day_left);
    }
}

// take() returns nothing when it admits and counts a request, and a refusal when it does not.
TEST(UserLimits, EachLimitRefusesWithoutCountingUntilItsWindowEnds)
{
    TestClock clock; // 2026-03-01T00:00:20Z
    UserLimits limits(LimitSettings{2, 12, 60s}, clock.fn());
    ASSERT_TRUE(limits.any());
    EXPECT_FALSE(limits.take("alice", 7));
    EXPECT_FALSE(limits.take("alice", 5)); // 12: at the limit, still in
    // A text without characters is still a request, so it is the third in this minute and meets
    // the rate limit, although it would fit the day's.
    auto refused = limits.take("alice", 0);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "limit of 2 requests per minute reached for user alice; it frees in 40 s");
    EXPECT_EQ(refused->retry_after.count(), 40);
    EXPECT_EQ(limits.counted("alice", limits.windows()), (std::pair<uint64_t, uint64_t>{2, 12}));

    // The new minute clears the request count, while the 12 characters stay until the day ends.
    // The next request therefore passes the rate limit and fails on characters, 12 + 1 being over
    // 12.
    clock.advance(40s); // 00:01:00: a new minute, the same day
    EXPECT_EQ(limits.counted("alice", limits.windows()), (std::pair<uint64_t, uint64_t>{0, 12}));
    refused = limits.take("alice", 1);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message,
              "limit of 12 characters per day reached for user alice (12 used, this text has 1); "
              "it frees at 00:00 UTC, in 23 h 59 min");
    // The day has 86400 - 60 seconds left at 00:01:00.
    EXPECT_EQ(refused->retry_after.count(), 86340);
    EXPECT_EQ(limits.counted("alice", limits.windows()), (std::pair<uint64_t, uint64_t>{0, 12}))
        << "a refused request was counted";

    // Users have counts of their own; the shared token's is named by nobody.
    refused = limits.take("-", 13);
    ASSERT_TRUE(refused);
    EXPECT_EQ(
        refused->message,
        "limit of 12 characters per day reached (0 used, this text has 13); it frees at 00:00 UTC, in 23 h 59 min");
    EXPECT_FALSE(limits.take("bob", 12));

    clock.advance(24h); // the next day
    EXPECT_FALSE(limits.take("alice", 12));
    EXPECT_EQ(limits.counted("alice", limits.windows()), (std::pair<uint64_t, uint64_t>{1, 12}));
}

TEST(UserLimits, WithoutLimitsNothingIsRefusedAndEverythingCounted)
{
    TestClock clock;
    UserLimits limits(LimitSettings{0, 0, 60s}, clock.fn());
    EXPECT_FALSE(limits.any());
    // The clock stands still, so all 100 requests fall into one minute. A limit of 0 means none,
    // yet the counts go on growing.
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(limits.take("alice", 1000000));
    EXPECT_EQ(limits.counted("alice", limits.windows()), (std::pair<uint64_t, uint64_t>{100, 100000000}));
    // A user who was never seen reads as zeros.
    EXPECT_EQ(limits.counted("nobody", limits.windows()), (std::pair<uint64_t, uint64_t>{0, 0}));
}

// These two build a refusal from counts the caller holds, here 95 + 6 against 100, and use the
// same wording as take().
TEST(UserLimits, TheRefusalsForCountsKeptElsewhereSayWhatTakeSays)
{
    TestClock clock;
    UserLimits limits(LimitSettings{3, 100, 60s}, clock.fn());
    const UserLimits::Windows w = limits.windows();
    EXPECT_EQ(limits.over_rpm("alice", w).message,
              "limit of 3 requests per minute reached for user alice; it frees in 40 s");
    const LimitRefusal chars = limits.over_chars("-", w, 95, 6);
    EXPECT_EQ(
        chars.message,
        "limit of 100 characters per day reached (95 used, this text has 6); it frees at 00:00 UTC, in 23 h 59 min");
    // The exact wait is kept in seconds, while the message drops the last 40 of its 23 h 59 min 40
    // s.
    EXPECT_EQ(chars.retry_after.count(), 86380);
}

} // namespace
} // namespace ondrel::gw::test
