/*
 * Holds a call back until a step either finishes it with a result or starts the real one. decide()
 * sets decided_ once under the mutex, so only the first of finish(), proceed() and cancel()
 * settles the call. finish() and proceed() use the observer and start_ after the mutex is
 * released.
 */
#include "api/deferred.h"

namespace ondrel::gw {

Deferred::Deferred(EventLoop &loop, CallObserver observer, Start start)
    : loop_(loop),
      observer_(std::move(observer)),
      start_(std::move(start))
{}

void Deferred::bound(std::chrono::milliseconds bound, Step on_timeout)
{
    // Weak, so a pending timer does not keep the call alive. The object must already be owned by a
    // shared_ptr.
    std::weak_ptr<Deferred> weak = weak_from_this();
    const EventLoop::Id timer = loop_.at(Clock::now() + bound, [weak, on_timeout = std::move(on_timeout)] {
        if (auto self = weak.lock())
            on_timeout(*self);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    timer_ = timer;
}

void Deferred::post(Step step)
{
    loop_.at(Clock::now(), [self = shared_from_this(), step = std::move(step)] { step(*self); });
}

bool Deferred::decided()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return decided_;
}

bool Deferred::finish(CallResult r)
{
    if (!decide())
        return false;
    observer_.done(std::move(r));
    return true;
}

bool Deferred::proceed()
{
    if (!decide())
        return false;
    auto inner = start_(std::move(observer_));
    bool cancelled = false;
    {
        // Pairs with cancel(): whichever takes the lock second sees what the other wrote, so a
        // cancel during start_() still reaches the inner call.
        std::lock_guard<std::mutex> lock(mutex_);
        inner_ = inner;
        cancelled = cancelled_;
    }
    if (cancelled && inner)
        inner->cancel();
    return true;
}

void Deferred::cancel()
{
    std::shared_ptr<CallHandle> inner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        inner = inner_;
        // While undecided, observer_ has not been moved out, so its done can still be copied.
        if (!decided_) {
            decided_ = true;
            // Never from here: the caller holds its exchange's lock.
            loop_.at(Clock::now(), [done = observer_.done] { done(CallResult::failure(499, "call cancelled")); });
        }
    }
    if (inner)
        inner->cancel();
}

bool Deferred::decide()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (decided_)
        return false;
    decided_ = true;
    if (timer_)
        loop_.cancel_timer(timer_);
    return true;
}

} // namespace ondrel::gw
