// The loop every back-end call, timer and socket watch runs on: each transfer reports
// once, whichever way it ends (cancelled, closed, from a callback or another thread);
// nothing waits forever and nothing is left behind.

#include "support/fake_upstream.h"
#include "transport/event_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace ondrel::gw::test {
namespace {

// Reports of one loop's transfers, by id, and a bounded wait for them.
class Reports
{
public:
    TransferHandlers handlers()
    {
        TransferHandlers h;
        const size_t mine = next_++;
        h.on_done = [this, mine](TransferResult r) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_[mine];
            failure_[mine] = r.failure;
            status_[mine] = r.status;
            changed_.notify_all();
        };
        return h;
    }
    bool wait(size_t n, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_.size() >= n; });
    }
    int count(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_.count(i) ? count_[i] : 0;
    }
    Failure failure(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_[i];
    }
    int status(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_[i];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_ = 0;
    std::map<size_t, int> count_;
    std::map<size_t, Failure> failure_;
    std::map<size_t, int> status_;
};

TransferSpec get(const FakeUpstream &fake)
{
    TransferSpec spec;
    spec.method = "GET";
    spec.url = fake.url("/x");
    spec.direct = true;
    return spec;
}

// Waits (bounded) until the loop has no transfer and no timer left.
bool drained(const EventLoop &loop)
{
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        if (loop.active() == 0 && loop.timers() == 0)
            return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(EventLoop, CancellingEndsATransferOnceWhereverItComesFrom)
{
    // A back-end that never answers: only the cancel can end these.
    FakeUpstream fake;
    fake.respond(Canned::hanging());
    EventLoop loop;
    Reports reports;

    // From this thread, before and after the back-end has the request.
    const EventLoop::Id early = loop.start(get(fake), reports.handlers());
    loop.cancel(early);
    const EventLoop::Id late = loop.start(get(fake), reports.handlers());
    ASSERT_TRUE(fake.wait_for(1));
    loop.cancel(late);
    // From a timer on the loop's own thread.
    const EventLoop::Id timed = loop.start(get(fake), reports.handlers());
    loop.at(Clock::now(), [&loop, timed] { loop.cancel(timed); });
    // From another thread, twice, and once more after it ended.
    const EventLoop::Id other = loop.start(get(fake), reports.handlers());
    std::thread([&loop, other] {
        loop.cancel(other);
        loop.cancel(other);
    }).join();

    ASSERT_TRUE(reports.wait(4));
    loop.cancel(other);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reports.count(i), 1) << i;
        EXPECT_EQ(reports.failure(i), Failure::Cancelled) << i;
    }
    EXPECT_TRUE(drained(loop));
    fake.release();
}

TEST(EventLoop, ACallbackMayStartCancelAndTimeMoreWorkOnTheLoop)
{
    // What the retry and the chain do: from one transfer's report, the next call;
    // from its first bytes, a cancel. Neither may wait on the loop it runs on.
    FakeUpstream fake;
    fake.script({Canned(200, "first"), Canned::trickling()});
    EventLoop loop;
    std::promise<TransferResult> second_done;
    std::promise<void> timer_ran;
    TransferHandlers first;
    first.on_done = [&](TransferResult r) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "first");
        auto id = std::make_shared<EventLoop::Id>(0);
        TransferHandlers second;
        // The trickling reply's first byte: cancelled from inside its own callback.
        second.on_progress = [&loop, id] { loop.cancel(*id); };
        second.on_done = [&second_done](TransferResult r2) { second_done.set_value(std::move(r2)); };
        *id = loop.start(get(fake), std::move(second));
        loop.at(Clock::now() + 1ms, [&timer_ran] { timer_ran.set_value(); });
    };
    loop.start(get(fake), std::move(first));
    auto done = second_done.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get().failure, Failure::Cancelled);
    ASSERT_EQ(timer_ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(drained(loop));
    fake.release();
}

TEST(EventLoop, ClosingEndsEveryTransferAndEveryLaterOneAtOnce)
{
    FakeUpstream fake;
    fake.respond(Canned::hanging());
    EventLoop loop;
    Reports reports;
    for (int i = 0; i < 3; ++i)
        loop.start(get(fake), reports.handlers());
    ASSERT_TRUE(fake.wait_for(3));
    loop.close();
    // Started after the close: ended as cancelled too, never left to wait for a back-end
    // nobody will read.
    loop.start(get(fake), reports.handlers());
    ASSERT_TRUE(reports.wait(4));
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reports.count(i), 1) << i;
        EXPECT_EQ(reports.failure(i), Failure::Cancelled) << i;
    }
    EXPECT_EQ(loop.active(), 0u);
    fake.release();
}

TEST(EventLoop, DestroyingTheLoopEndsEveryTransferOnceAndRunsNoLaterTimer)
{
    // Whoever waits on a call's report (a request, a chain) is released by it.
    FakeUpstream fake;
    fake.respond(Canned::hanging());
    Reports reports;
    {
        EventLoop loop;
        for (int i = 0; i < 3; ++i)
            loop.start(get(fake), reports.handlers());
        loop.at(Clock::now() + 1h, [] { ADD_FAILURE() << "a timer of a destroyed loop ran"; });
        ASSERT_TRUE(fake.wait_for(3));
        // Started just before the end, maybe before the loop's thread ever saw it.
        loop.start(get(fake), reports.handlers());
    }
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reports.count(i), 1) << i;
        EXPECT_EQ(reports.failure(i), Failure::Cancelled) << i;
    }
    fake.release();
}

TEST(EventLoop, TimersRunInTheirOrderAndACancelledOneNever)
{
    EventLoop loop;
    std::mutex mutex;
    std::vector<int> ran;
    std::promise<void> last;
    const auto now = Clock::now();
    const auto note = [&](int n) {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(n);
    };
    loop.at(now + 30ms, [&] {
        note(3);
        last.set_value();
    });
    const EventLoop::Id dropped = loop.at(now + 10ms, [&] { note(99); });
    loop.at(now + 20ms, [&] { note(2); });
    loop.at(now, [&] { note(1); });
    loop.cancel_timer(dropped);
    ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    }
    // Fired and cancelled timers cost nothing afterwards.
    EXPECT_TRUE(drained(loop));
}

TEST(EventLoop, AWatchFiresOnceWhenItsSocketIsReadyAndNeverAfterUnwatch)
{
    EventLoop loop;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);

    std::promise<void> readable;
    loop.watch(1, pair[0], [&readable] { readable.set_value(); });
    // Unwatched before anything arrives: its handler never runs.
    loop.watch(2, other[0], [] { ADD_FAILURE() << "an unwatched socket fired"; });
    loop.unwatch(2);
    ASSERT_EQ(::write(other[1], "x", 1), 1);
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    ASSERT_EQ(readable.get_future().wait_for(10s), std::future_status::ready);

    // Reset waits past data still to be read, for the peer's going away.
    std::promise<void> reset;
    auto reset_seen = reset.get_future();
    loop.watch(
        3, other[0], [&reset] { reset.set_value(); }, EventLoop::Until::Reset);
    EXPECT_EQ(reset_seen.wait_for(200ms), std::future_status::timeout);
    ::close(other[1]);
    EXPECT_EQ(reset_seen.wait_for(10s), std::future_status::ready);

    loop.unwatch(1);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(other[0]);
}

TEST(EventLoop, AHandlerThatThrowsIsLoggedAndTheLoopGoesOn)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    EventLoop loop(Log([&](const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }));
    loop.at(Clock::now(), [] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    loop.at(Clock::now() + 1ms, [&after] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("boom"), std::string::npos) << lines[0];
}

} // namespace
} // namespace ondrel::gw::test
