// A long text sent in parts (one after another) or pieces (several at once): joined in
// order with their gaps, ended by the first failure, and stopped by a cancel wherever it
// comes, with every call reported once and no piece left waiting for a slot.

#include "translate/parts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace ondrel::gw::test {
namespace {

using namespace std::chrono_literals;

class FakeHandle : public CallHandle
{
public:
    void cancel() override { cancelled = true; }
    std::atomic<bool> cancelled{false};
};

// The vendor: records each part asked for; the test answers them in any order.
class FakeVendor
{
public:
    PartCall call()
    {
        return [this](const std::string &text, CallObserver observer) {
            auto handle = std::make_shared<FakeHandle>();
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({text, std::move(observer), handle});
            return handle;
        };
    }
    size_t asked() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }
    std::string text(size_t i) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.at(i).text;
    }
    bool cancelled(size_t i) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.at(i).handle->cancelled;
    }
    // Reports call i, outside the lock, as the loop would.
    void answer(size_t i, CallResult r)
    {
        CallObserver observer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            observer = calls_.at(i).observer;
        }
        observer.done(std::move(r));
    }
    void answer(size_t i, const std::string &text)
    {
        CallResult r;
        r.text = text;
        r.statuses = {200};
        answer(i, std::move(r));
    }

private:
    struct Call
    {
        std::string text;
        CallObserver observer;
        std::shared_ptr<FakeHandle> handle;
    };
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// What the caller hears: every report, and a bounded wait for the first.
class Outcome
{
public:
    CallObserver observer()
    {
        CallObserver o;
        o.done = [this](CallResult r) {
            std::lock_guard<std::mutex> lock(mutex_);
            results_.push_back(std::move(r));
            changed_.notify_all();
        };
        return o;
    }
    bool reported(std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !results_.empty(); });
    }
    size_t reports() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_.size();
    }
    CallResult result() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_.at(0);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CallResult> results_;
};

std::vector<TextPart> text_of(std::initializer_list<TextPart> parts)
{
    return parts;
}

TEST(Parts, GoOneAfterAnotherAndJoinWithTheirGaps)
{
    FakeVendor vendor;
    Outcome outcome;
    translate_in_parts(text_of({{"一", "\n\n"}, {"二", " "}, {"三", ""}}), vendor.call(), outcome.observer());
    // The next part is asked for only once the one before has its answer.
    ASSERT_EQ(vendor.asked(), 1u);
    vendor.answer(0, "one");
    ASSERT_EQ(vendor.asked(), 2u);
    EXPECT_EQ(vendor.text(1), "二");
    vendor.answer(1, "two");
    vendor.answer(2, "three");
    ASSERT_EQ(outcome.reports(), 1u);
    EXPECT_EQ(outcome.result().code, 200);
    EXPECT_EQ(outcome.result().text, "one\n\ntwo three");
    EXPECT_EQ(outcome.result().statuses, (std::vector<int>{200, 200, 200}));
}

TEST(Parts, TheFirstFailureEndsTheCallAndNoLaterPartIsAsked)
{
    FakeVendor vendor;
    Outcome outcome;
    translate_in_parts(text_of({{"a", " "}, {"b", " "}, {"c", ""}}), vendor.call(), outcome.observer());
    vendor.answer(0, "A");
    vendor.answer(1, CallResult::failure(429, "rate limited", {429}));
    ASSERT_EQ(outcome.reports(), 1u);
    EXPECT_EQ(outcome.result().code, 429);
    EXPECT_EQ(outcome.result().statuses, (std::vector<int>{200, 429}));
    EXPECT_EQ(vendor.asked(), 2u);
}

TEST(Parts, ACancelReachesThePartUnderWayAndStopsTheNext)
{
    // Whether the part under way then reports its cancel or an answer that crossed it.
    for (const bool answer_crossed : {false, true}) {
        SCOPED_TRACE(answer_crossed ? "an answer crossed the cancel" : "the part reports its cancel");
        FakeVendor vendor;
        Outcome outcome;
        auto call = translate_in_parts(text_of({{"a", " "}, {"b", ""}}), vendor.call(), outcome.observer());
        call->cancel();
        EXPECT_TRUE(vendor.cancelled(0));
        if (answer_crossed)
            vendor.answer(0, "A");
        else
            vendor.answer(0, CallResult::failure(499, "call cancelled"));
        ASSERT_EQ(outcome.reports(), 1u);
        EXPECT_EQ(outcome.result().code, 499);
        EXPECT_EQ(vendor.asked(), 1u);
    }
}

TEST(Parts, APartAnsweredWithinItsOwnCallMovesOn)
{
    // A vendor that answers at once (a cached or refused part) reports inside call().
    Outcome outcome;
    PartCall at_once = [](const std::string &text, CallObserver o) {
        CallResult r;
        r.text = "[" + text + "]";
        o.done(std::move(r));
        return std::shared_ptr<CallHandle>();
    };
    translate_in_parts(text_of({{"a", "-"}, {"b", "-"}, {"c", ""}}), at_once, outcome.observer());
    ASSERT_EQ(outcome.reports(), 1u);
    EXPECT_EQ(outcome.result().text, "[a]-[b]-[c]");
}

class Pieces : public ::testing::Test
{
protected:
    EventLoop loop;
    FakeVendor vendor;
    Outcome outcome;

    std::shared_ptr<CallHandle> run(std::vector<TextPart> parts, PieceLimits limits,
                                    std::function<std::optional<std::string>(const std::string &)> cached = nullptr)
    {
        return translate_pieces(std::move(parts), std::move(limits), PieceSource{std::move(cached), vendor.call()},
                                loop, outcome.observer());
    }
};

TEST_F(Pieces, AtMostSoManyAtOnceJoinedInTheirOrderWhateverOrderTheyEnd)
{
    PieceLimits limits;
    limits.at_once = 2;
    run(text_of({{"p0", "\n"}, {"p1", "\n"}, {"p2", "\n"}, {"p3", ""}}), limits);
    ASSERT_EQ(vendor.asked(), 2u);
    vendor.answer(1, "P1");
    ASSERT_EQ(vendor.asked(), 3u);
    EXPECT_EQ(vendor.text(2), "p2");
    vendor.answer(2, "P2");
    ASSERT_EQ(vendor.asked(), 4u);
    vendor.answer(3, "P3");
    EXPECT_EQ(outcome.reports(), 0u);
    vendor.answer(0, "P0");
    ASSERT_EQ(outcome.reports(), 1u);
    EXPECT_EQ(outcome.result().text, "P0\nP1\nP2\nP3");
    EXPECT_EQ(outcome.result().pieces, 4u);
    EXPECT_EQ(outcome.result().pieces_cached, 0u);
}

TEST_F(Pieces, BlankAndCachedPiecesNeedNoCall)
{
    const auto cached = [](const std::string &piece) -> std::optional<std::string> {
        if (piece == "known")
            return std::string("KNOWN");
        return std::nullopt;
    };
    run(text_of({{"known", "\n\n"}, {"  ", "\n\n"}, {"new", ""}}), PieceLimits{}, cached);
    ASSERT_EQ(vendor.asked(), 1u);
    EXPECT_EQ(vendor.text(0), "new");
    vendor.answer(0, "NEW");
    ASSERT_EQ(outcome.reports(), 1u);
    EXPECT_EQ(outcome.result().text, "KNOWN\n\n  \n\nNEW");
    EXPECT_EQ(outcome.result().pieces, 2u); // the blank one is not a piece sent
    EXPECT_EQ(outcome.result().pieces_cached, 1u);
}

TEST_F(Pieces, AllKnownIsReportedOnTheLoopNotInsideTheCallersCall)
{
    // The caller may hold its own lock around the call; a report from inside would take it again.
    const auto cached = [](const std::string &piece) -> std::optional<std::string> { return "<" + piece + ">"; };
    run(text_of({{"a", " "}, {"b", ""}}), PieceLimits{}, cached);
    EXPECT_EQ(outcome.reports(), 0u);
    ASSERT_TRUE(outcome.reported());
    EXPECT_EQ(outcome.result().text, "<a> <b>");
    EXPECT_EQ(vendor.asked(), 0u);
}

TEST_F(Pieces, TheFirstFailureCancelsTheRestAndIsReportedOnce)
{
    PieceLimits limits;
    limits.at_once = 2;
    run(text_of({{"p0", " "}, {"p1", " "}, {"p2", " "}, {"p3", ""}}), limits);
    ASSERT_EQ(vendor.asked(), 2u);
    vendor.answer(1, CallResult::failure(502, "upstream status 500", {500}));
    ASSERT_EQ(outcome.reports(), 1u);
    EXPECT_EQ(outcome.result().code, 502);
    EXPECT_TRUE(vendor.cancelled(0));
    // The cancelled piece's late report, success or not, changes nothing; no piece starts.
    vendor.answer(0, "P0");
    EXPECT_EQ(outcome.reports(), 1u);
    EXPECT_EQ(vendor.asked(), 2u);
}

TEST_F(Pieces, CancelStopsRunningAndWaitingPiecesAndFreesTheirSlots)
{
    // Two users share one slot; this run's pieces hold it and wait behind it.
    auto slots = std::make_shared<CallSlots>(1);
    PieceLimits limits;
    limits.at_once = 3;
    limits.slots = slots;
    limits.user = "alice";
    auto call = run(text_of({{"p0", " "}, {"p1", " "}, {"p2", ""}}), limits);
    ASSERT_EQ(vendor.asked(), 1u);
    EXPECT_EQ(slots->in_use(), 1u);

    call->cancel();
    EXPECT_TRUE(vendor.cancelled(0));
    ASSERT_TRUE(outcome.reported());
    EXPECT_EQ(outcome.result().code, 499);
    // The running piece reports its cancel and gives its slot back; the waiting ones left
    // the queue, so the slot goes to someone else at once and none of this run starts.
    vendor.answer(0, CallResult::failure(499, "call cancelled"));
    EXPECT_EQ(slots->in_use(), 0u);
    bool bob_started = false;
    slots->acquire("bob", [&bob_started] { bob_started = true; });
    EXPECT_TRUE(bob_started);
    EXPECT_EQ(vendor.asked(), 1u);
    EXPECT_EQ(outcome.reports(), 1u);
    slots->release("bob");
    EXPECT_EQ(slots->in_use(), 0u);
}

} // namespace
} // namespace ondrel::gw::test
