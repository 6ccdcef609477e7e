#include "translate/chain.h"

#include "translate/step_call.h"

namespace ondrel::gw {

ChainTranslator::ChainTranslator(std::vector<Link> links, BreakerSettings breaker, ChainEvents *events)
    : links_(std::move(links)),
      breaker_(std::move(breaker)),
      events_(events),
      health_(links_.size())
{}

bool ChainTranslator::worth_falling_back(const CallResult &r)
{
    return r.code == 429 || r.code == 503 || r.unanswered;
}

Clock::time_point ChainTranslator::now() const
{
    return breaker_.now ? breaker_.now() : Clock::now();
}

std::vector<bool> ChainTranslator::allowed()
{
    const Clock::time_point t = now();
    std::vector<bool> out(links_.size(), true);
    bool any = false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < links_.size(); ++i) {
        out[i] = links_[i].translator && t >= health_[i].open_until;
        any = any || out[i];
    }
    // Skipping every vendor would refuse a request that one of them might
    // still serve: then all configured vendors are tried.
    if (!any)
        for (size_t i = 0; i < links_.size(); ++i)
            out[i] = links_[i].translator != nullptr;
    return out;
}

void ChainTranslator::record(size_t link, bool failed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Health &h = health_[link];
    if (!failed) {
        h.failures = 0;
        return;
    }
    // After a cool-down one more failure opens the breaker again at once.
    if (++h.failures >= breaker_.failures)
        h.open_until = now() + breaker_.cooldown;
}

class ChainTranslator::Run : public StepCall, public std::enable_shared_from_this<Run>
{
public:
    Run(ChainTranslator &owner, TranslateRequest request, CallObserver observer)
        : owner_(owner),
          request_(std::move(request)),
          observer_(std::move(observer)),
          allowed_(owner.allowed())
    {}

    void next(size_t from)
    {
        for (size_t i = from; i < owner_.links_.size(); ++i) {
            const Link &link = owner_.links_[i];
            // A later vendor's absence never hides a real failure of an earlier one.
            if (!link.translator) {
                if (!tried_)
                    last_ = CallResult::failure(503, link.missing);
                continue;
            }
            if (!allowed_[i]) {
                if (!tried_)
                    last_ = CallResult::failure(503, link.name + " skipped after repeated failures");
                continue;
            }
            if (owner_.events_ && !failed_.empty())
                owner_.events_->fell_back(failed_);
            failed_.clear();
            started_ = Clock::now();
            CallObserver o;
            o.progress = observer_.progress;
            o.done = [self = shared_from_this(), i](CallResult r) { self->finished(i, std::move(r)); };
            started(i, link.translator->translate(request_, std::move(o)));
            return;
        }
        last_.statuses = statuses_;
        observer_.done(std::move(last_));
    }

private:
    void finished(size_t i, CallResult r)
    {
        statuses_.insert(statuses_.end(), r.statuses.begin(), r.statuses.end());
        r.statuses = statuses_;
        r.vendor = owner_.links_[i].name;
        const bool cancelled = step_done(i);
        const bool fall_back = r.code != 200 && worth_falling_back(r);
        // A call the app cancelled says nothing about the vendor's health.
        if (r.code != 499) {
            owner_.record(i, fall_back);
            if (owner_.events_)
                owner_.events_->attempted(r.vendor, r, Clock::now() - started_);
        }
        if (!fall_back || cancelled) {
            observer_.done(std::move(r));
            return;
        }
        failed_ = r.vendor;
        last_ = std::move(r); // when every vendor fails, the last one tried speaks
        // Moving on is progress: the app's connection is kept alive for the
        // next vendor, whose own limits then bound the wait.
        if (observer_.progress)
            observer_.progress();
        tried_ = true;
        next(i + 1);
    }

    ChainTranslator &owner_;
    TranslateRequest request_;
    CallObserver observer_;
    std::vector<bool> allowed_;
    CallResult last_ = CallResult::failure(503, "no translation back-end configured");
    std::vector<int> statuses_;
    bool tried_ = false;        // a vendor was called and failed
    std::string failed_;        // that vendor, until the next one is called
    Clock::time_point started_; // of the call under way
};

std::shared_ptr<CallHandle> ChainTranslator::translate(const TranslateRequest &request, CallObserver observer)
{
    auto run = std::make_shared<Run>(*this, request, std::move(observer));
    run->next(0);
    return run;
}

ProbeResult ChainTranslator::probe(const Log &log, Clock::time_point deadline)
{
    ProbeResult chain = ProbeResult::Unchecked;
    for (const Link &link : links_) {
        if (!link.translator) {
            if (links_.size() > 1)
                log.line(link.missing + "; the chain goes on without " + link.name);
            continue;
        }
        const ProbeResult r = link.translator->probe(log, deadline);
        if (events_)
            events_->probed(link.name, r);
        if (r.state == ProbeState::Reachable || (r.state == ProbeState::Failed && chain.state == ProbeState::Unchecked))
            chain = r;
    }
    return chain;
}

} // namespace ondrel::gw
