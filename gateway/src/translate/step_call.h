#pragma once
// A call made of calls one after another (the parts of a long text, the vendors of a chain):
// it remembers the step under way so that cancel() reaches it, and a cancel that comes
// between two steps still stops the next one.

#include "transport/backend.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace ondrel::gw {

class StepCall : public CallHandle
{
public:
    void cancel() override;

protected:
    // After step `step` was started with `handle`: keeps it (unless the step already finished
    // within the start) and cancels it at once when cancel() came first.
    void started(size_t step, const std::shared_ptr<CallHandle> &handle);
    // Step `step` reported: its handle is forgotten. True when cancel() was called.
    bool step_done(size_t step);

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    std::optional<size_t> done_;
    // Weak: the step under way holds this call through its completion callback; a strong
    // link back would keep both alive for ever if the step never reports (the event loop torn
    // down at shutdown).
    std::weak_ptr<CallHandle> current_;
};

} // namespace ondrel::gw
