/*
 * Runs a translation through an ordered list of engines, and keeps the failure counts that decide
 * which of them are skipped. Each request gets a Run, which takes one snapshot of the allowed
 * engines and then alternates between next(), which calls an engine, and finished(), which either
 * delivers the result or moves on. Health is shared by all requests and guarded by the mutex; the
 * rest of a request's state lives in its Run. Runs refer back to the translator, so it must
 * outlive them.
 */
#include "fallback.h"

#include "step_call.h"

namespace ondrel::gw {

// health_ is sized from the links_ member, so links_ must stay declared before it. Both use the
// same index.
FallbackTranslator::FallbackTranslator(std::vector<Link> links, BreakerSettings breaker, ChainEvents *events)
    : links_(std::move(links)),
      breaker_(std::move(breaker)),
      events_(events),
      health_(links_.size())
{}

// Codes such as 400 end the chain, as does a 502 that is not marked unanswered: the engine did
// reply.
bool FallbackTranslator::worth_falling_back(const BackendResult &r)
{
    return r.code == 429 || r.code == 503 || r.unanswered;
}

Clock::time_point FallbackTranslator::now() const
{
    return breaker_.now ? breaker_.now() : Clock::now();
}

std::vector<bool> FallbackTranslator::allowed()
{
    const Clock::time_point t = now();
    std::vector<bool> out(links_.size(), true);
    bool any = false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < links_.size(); ++i) {
        // A breaker that never opened has the clock's epoch as open_until, so the engine passes.
        out[i] = links_[i].translator && t >= health_[i].open_until;
        any = any || out[i];
    }
    // Skipping every engine would refuse a request that one of them might
    // still serve: then all configured engines are tried.
    if (!any)
        for (size_t i = 0; i < links_.size(); ++i)
            out[i] = links_[i].translator != nullptr;
    return out;
}

// The count is not reset when the breaker opens. With the defaults, the third failure in a row
// skips the engine for 30 seconds, and a fourth after that starts another 30.
void FallbackTranslator::record(size_t link, bool failed)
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

class FallbackTranslator::Run : public StepCall, public std::enable_shared_from_this<Run>
{
public:
    Run(FallbackTranslator &owner, std::string content, std::string target, CallObserver observer)
        : owner_(owner),
          content_(std::move(content)),
          target_(std::move(target)),
          observer_(std::move(observer)),
          allowed_(owner.allowed())
    {}

    // The Run must already be owned by a shared_ptr, since the callback takes shared_from_this();
    // that is why translate() calls this after construction.
    void next(size_t from)
    {
        for (size_t i = from; i < owner_.links_.size(); ++i) {
            const Link &link = owner_.links_[i];
            // A later engine's absence never hides a real failure of an earlier one.
            if (!link.translator) {
                if (!tried_)
                    last_ = BackendResult::failure(503, link.missing);
                continue;
            }
            if (!allowed_[i]) {
                if (!tried_)
                    last_ = BackendResult::failure(503, link.name + " skipped after repeated failures");
                continue;
            }
            // Reported only once a further engine is about to be called, so a failure with no
            // usable engine after it is not counted as a fallback.
            if (owner_.events_ && !failed_.empty())
                owner_.events_->fell_back(failed_);
            failed_.clear();
            started_ = Clock::now();
            CallObserver o;
            o.progress = observer_.progress;
            o.done = [self = shared_from_this(), i](BackendResult r) { self->finished(i, std::move(r)); };
            started(i, link.translator->translate(content_, target_, std::move(o)));
            return;
        }
        // No engine is left: last_ holds the last tried engine's failure or, if none was called,
        // the latest reason for passing one over.
        last_.upstream = upstream_;
        observer_.done(std::move(last_));
    }

private:
    void finished(size_t i, BackendResult r)
    {
        // Entries add up along the chain: if the first engine brings {429} and the second {200},
        // the final result carries {429, 200}.
        upstream_.insert(upstream_.end(), r.upstream.begin(), r.upstream.end());
        r.upstream = upstream_;
        r.engine = owner_.links_[i].name;
        const bool cancelled = step_done(i);
        const bool fall_back = r.code != 200 && worth_falling_back(r);
        // A call the app cancelled says nothing about the engine's health.
        if (r.code != 499) {
            // A result that does not justify falling back clears the failure count even when its
            // code is not 200.
            owner_.record(i, fall_back);
            if (owner_.events_)
                owner_.events_->attempted(r.engine, r, Clock::now() - started_);
        }
        if (!fall_back || cancelled) {
            observer_.done(std::move(r));
            return;
        }
        // The name is copied before r is moved from on the next line.
        failed_ = r.engine;
        last_ = std::move(r); // when every engine fails, the last one tried speaks
        tried_ = true;
        next(i + 1);
    }

    FallbackTranslator &owner_;
    std::string content_, target_;
    CallObserver observer_;
    std::vector<bool> allowed_;
    BackendResult last_ = BackendResult::failure(503, "no translation back-end configured");
    std::vector<int> upstream_;
    bool tried_ = false;        // an engine was called and failed
    std::string failed_;        // that engine, until the next one is called
    Clock::time_point started_; // of the call under way
};

std::shared_ptr<CallHandle> FallbackTranslator::translate(const std::string &content, const std::string &target,
                                                          CallObserver observer)
{
    auto run = std::make_shared<Run>(*this, content, target, std::move(observer));
    run->next(0);
    return run;
}

ProbeResult FallbackTranslator::probe(const Log &log, Clock::time_point deadline)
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
        // Reachable wins over everything, and Failed replaces only Unchecked: Failed then
        // Unchecked stays Failed, Failed then Reachable becomes Reachable.
        if (r == ProbeResult::Reachable || (r == ProbeResult::Failed && chain == ProbeResult::Unchecked))
            chain = r;
    }
    return chain;
}

} // namespace ondrel::gw
