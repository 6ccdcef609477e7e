// A call that waits for Redis, driven on a real loop: whichever of Redis'
// answer and the time bound comes first decides, once; a cancel reaches
// whatever runs, and its 499 never comes from the canceller's own thread.

#include "api/deferred.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace ondrel::gw::test {
namespace {

using namespace std::chrono_literals;

// Drives a Deferred through its ways of ending: the bound runs out, a posted step finishes it or
// lets it proceed, or a cancel arrives. A test builds it from an EventLoop, an observer from
// Outcome that records results with their threads, and a start function that counts its runs.
// Steps go through on_loop, which hands back their bool, so a decision that comes too late shows
// up as false. Results may arrive on another thread, so a test that has not just run a step on the
// loop waits on Outcome before it reads them.
CallResult said(const std::string &text)
{
    CallResult r;
    r.text = text;
    return r;
}

// What reached the observer, and on which thread.
struct Outcome
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CallResult> results;
    std::vector<std::thread::id> threads;

    // The callback keeps a pointer to this Outcome, so the Outcome must live until the last result
    // can arrive.
    CallObserver observer()
    {
        CallObserver o;
        o.done = [this](CallResult r) {
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back(std::move(r));
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
        return o;
    }
    // True as soon as at least n results are in, even if they came before the call; false after
    // five seconds, so a lost answer fails the test instead of hanging it.
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return results.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
};

// Runs a step on the loop and waits for what it returned.
bool on_loop(Deferred &d, std::function<bool(Deferred &)> step)
{
    // A promise can be moved but not copied. Holding it through a shared pointer keeps the lambda
    // copyable and the promise alive until the step has run, whoever holds the lambda by then.
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    d.post([done, step = std::move(step)](Deferred &self) { done->set_value(step(self)); });
    // This blocks with no time limit, so it must be called from a thread other than the loop's,
    // which would wait for itself.
    return answer.get();
}

struct Inner : CallHandle
{
    // Atomic because cancel() may run on the loop's thread while the test reads the count on its
    // own.
    std::atomic<int> cancels{0};
    void cancel() override { ++cancels; }
};

TEST(Deferred, ASilentRedisIsAnsweredByTheBoundAndItsLateAnswerIsDropped)
{
    EventLoop loop;
    Outcome out;
    std::atomic<int> starts{0};
    auto d = std::make_shared<Deferred>(loop, out.observer(), [&starts](CallObserver) {
        ++starts;
        return std::shared_ptr<CallHandle>();
    });
    d->bound(20ms, [](Deferred &self) { self.finish(said("counted here")); });
    ASSERT_TRUE(out.wait(1));
    EXPECT_TRUE(d->decided());
    // The bound has decided by now, so finish() must return false and its text must not reach the
    // observer; proceed() is turned down in the same way and leaves starts at 0.
    EXPECT_FALSE(on_loop(*d, [](Deferred &self) { return self.finish(said("from Redis")); }));
    EXPECT_FALSE(on_loop(*d, [](Deferred &self) { return self.proceed(); }));
    EXPECT_EQ(out.count(), 1u);
    EXPECT_EQ(out.results[0].text, "counted here");
    EXPECT_EQ(starts, 0);
}

TEST(Deferred, AnAnswerWithinTheBoundEndsItsTimerAndDecidesOnce)
{
    const struct
    {
        const char *name;
        bool proceeds; // else Redis' answer is the result
    } cases[] = {{"a miss starts what comes next", true}, {"a hit answers", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        Outcome out;
        std::atomic<int> starts{0};
        auto d = std::make_shared<Deferred>(loop, out.observer(), [&starts](CallObserver o) {
            ++starts;
            o.done(said("from the back-end")); // answers through the observer itself
            return std::shared_ptr<CallHandle>();
        });
        // Taken before bound(), so the checks below compare against whatever timers the loop
        // already has instead of assuming zero.
        const size_t timers = loop.timers();
        // Sixty seconds is far longer than the test runs, so a result seen here cannot come from
        // the bound.
        d->bound(60s, [](Deferred &self) { self.finish(said("the bound")); });
        EXPECT_EQ(loop.timers(), timers + 1);
        EXPECT_TRUE(on_loop(
            *d, [&c](Deferred &self) { return c.proceeds ? self.proceed() : self.finish(said("from Redis")); }));
        // Whatever comes second finds it decided.
        EXPECT_FALSE(on_loop(*d, [](Deferred &self) { return self.proceed(); }));
        EXPECT_FALSE(on_loop(*d, [](Deferred &self) { return self.finish(said("again")); }));
        // The count must be back at its starting value: a timer that was merely ignored would
        // still be counted for the rest of its 60 s.
        EXPECT_EQ(loop.timers(), timers) << "the bound's timer outlives the answer";
        // There is no wait here: the result must already be in when the on_loop steps above have
        // returned, as the start function answers before it returns.
        ASSERT_EQ(out.count(), 1u);
        EXPECT_EQ(out.results[0].text, c.proceeds ? "from the back-end" : "from Redis");
        EXPECT_EQ(starts, c.proceeds ? 1 : 0);
    }
}

TEST(Deferred, ACancelReachesWhateverRunsAndNeverAnswersOnTheCancellersThread)
{
    enum class When { Waiting, Started, Starting };
    const struct
    {
        const char *name;
        When when;
    } cases[] = {
        {"while waiting for Redis", When::Waiting},
        {"after the next call started", When::Started},
        {"while the next call starts", When::Starting},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        Outcome out;
        auto inner = std::make_shared<Inner>();
        std::atomic<int> starts{0};
        // Declared empty first because the start function captures it by reference and calls
        // cancel() through it. The start function runs only on proceed(), when the assignment
        // below is long done.
        std::shared_ptr<Deferred> d;
        d = std::make_shared<Deferred>(loop, out.observer(), [&](CallObserver) {
            ++starts;
            if (c.when == When::Starting)
                d->cancel(); // before the call it starts is known
            return inner;
        });
        d->bound(60s, [](Deferred &self) { self.finish(said("the bound")); });
        if (c.when != When::Waiting) {
            // In the Starting case the cancel happens inside this very step, yet proceed() still
            // returns true, since the start did take place.
            ASSERT_TRUE(on_loop(*d, [](Deferred &self) { return self.proceed(); }));
        }
        if (c.when != When::Starting)
            d->cancel();
        if (c.when == When::Waiting) {
            // The 499 is delivered from another thread, so it has to be waited for; results[0]
            // does not exist before that.
            ASSERT_TRUE(out.wait(1));
            EXPECT_EQ(out.results[0].code, 499);
            EXPECT_EQ(out.results[0].message, "call cancelled");
            EXPECT_NE(out.threads[0], std::this_thread::get_id());
            // Redis' answer after it starts nothing.
            EXPECT_FALSE(on_loop(*d, [](Deferred &self) { return self.proceed(); }));
            EXPECT_EQ(starts, 0);
            // The start function never ran, so the Deferred was never given this handle and had
            // nothing to pass the cancel on to.
            EXPECT_EQ(inner->cancels, 0);
        } else {
            // The call under way reports its own cancellation.
            EXPECT_EQ(inner->cancels, 1);
            EXPECT_EQ(starts, 1);
            // Inner only counts its cancels and reports nothing, so any result here would have
            // been made up by the Deferred itself.
            EXPECT_EQ(out.count(), 0u);
        }
    }
}

} // namespace
} // namespace ondrel::gw::test
