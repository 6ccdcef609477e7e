#include "translate/step_call.h"

namespace ondrel::gw {

void StepCall::cancel()
{
    std::shared_ptr<CallHandle> handle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        handle = current_.lock();
    }
    if (handle)
        handle->cancel();
}

void StepCall::started(size_t step, const std::shared_ptr<CallHandle> &handle)
{
    bool cancel_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!done_ || *done_ < step)
            current_ = handle;
        cancel_now = cancelled_;
    }
    if (cancel_now && handle)
        handle->cancel();
}

bool StepCall::step_done(size_t step)
{
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = step;
    current_.reset();
    return cancelled_;
}

} // namespace ondrel::gw
