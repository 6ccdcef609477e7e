#include "translate/parts.h"

#include "translate/step_call.h"

namespace ondrel::gw {

namespace {

class PartsRun : public StepCall, public std::enable_shared_from_this<PartsRun>
{
public:
    PartsRun(std::vector<TextPart> parts, PartCall call, CallObserver observer)
        : parts_(std::move(parts)),
          call_(std::move(call)),
          observer_(std::move(observer))
    {}

    void start(size_t i)
    {
        CallObserver o;
        o.progress = observer_.progress;
        o.done = [self = shared_from_this(), i](CallResult r) { self->finished(i, std::move(r)); };
        started(i, call_(parts_[i].text, std::move(o)));
    }

private:
    void finished(size_t i, CallResult r)
    {
        statuses_.insert(statuses_.end(), r.statuses.begin(), r.statuses.end());
        const bool cancelled = step_done(i);
        if (r.code != 200) {
            r.statuses = statuses_;
            observer_.done(std::move(r));
            return;
        }
        joined_ += r.text + parts_[i].gap;
        if (i + 1 == parts_.size()) {
            CallResult out;
            out.text = std::move(joined_);
            out.statuses = statuses_;
            observer_.done(std::move(out));
        } else if (cancelled) {
            observer_.done(CallResult::failure(499, "call cancelled", statuses_));
        } else {
            start(i + 1);
        }
    }

    std::vector<TextPart> parts_;
    PartCall call_;
    CallObserver observer_;
    std::string joined_;
    std::vector<int> statuses_;
};

} // namespace

std::shared_ptr<CallHandle> translate_in_parts(std::vector<TextPart> parts, PartCall call, CallObserver observer)
{
    if (parts.empty())
        parts.push_back({});
    auto run = std::make_shared<PartsRun>(std::move(parts), std::move(call), std::move(observer));
    run->start(0);
    return run;
}

} // namespace ondrel::gw
