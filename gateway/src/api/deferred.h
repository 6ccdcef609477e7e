#pragma once
// A call that waits for Redis before it starts, or answers without starting:
// a user's counts, then the shared cache. Every step runs on the loop's
// thread, like any call's; the first of Redis' answer and the time bound
// decides, so a slow or silent Redis never holds a request up for long.

#include "transport/call.h"
#include "transport/event_loop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace ondrel::gw {

class Deferred : public CallHandle, public std::enable_shared_from_this<Deferred>
{
public:
    // Starts what comes next; null when it answered through the observer itself.
    using Start = std::function<std::shared_ptr<CallHandle>(CallObserver)>;
    using Step = std::function<void(Deferred &)>;

    Deferred(EventLoop &loop, CallObserver observer, Start start);

    // Runs on_timeout after `bound`, unless a step decided first.
    void bound(std::chrono::milliseconds bound, Step on_timeout);
    // Runs a step on the loop's thread; held strongly, as Redis will answer.
    void post(Step step);

    bool decided();
    // Answers with r; false when something else decided first.
    bool finish(CallResult r);
    // Starts what comes next; false when something else decided first.
    bool proceed();

    void cancel() override;

private:
    bool decide();

    EventLoop &loop_;
    CallObserver observer_;
    Start start_;
    std::mutex mutex_;
    EventLoop::Id timer_ = 0;
    bool decided_ = false, cancelled_ = false;
    std::shared_ptr<CallHandle> inner_;
};

} // namespace ondrel::gw
