#include "translate/hosted.h"

#include "config/config.h"
#include "translate/parts.h"
#include "translate/split.h"
#include "translate/step_call.h"

#include <algorithm>

namespace ondrel::gw {

namespace {

// Requests per second of the (scaled) clock, a tenth under the plan's: the
// network delays one request more than the next now and then, and the vendor
// counts arrivals (Baidu refused one part in three at exactly its rate).
double configured_rate(const VendorContext &ctx)
{
    double rate = ctx.vendor.default_rate;
    if (ctx.vendor.rate_setting && !ctx.setting(ctx.vendor.rate_setting).empty())
        rate = request_rate(ctx.setting(ctx.vendor.rate_setting));
    return std::max(rate, 0.0) / ctx.config.timing.scale / 1.1;
}

// A wait on the loop, as a step of a call: it reports once, when due or when
// cancelled, whichever comes first.
class Pause : public CallHandle, public std::enable_shared_from_this<Pause>
{
public:
    using Done = std::function<void(bool cancelled)>;

    static std::shared_ptr<Pause> start(EventLoop &loop, Clock::time_point when, Done done)
    {
        auto p = std::make_shared<Pause>(loop, std::move(done));
        std::lock_guard<std::mutex> lock(p->mutex_);
        // The timer holds the pause: a call keeps only a weak link to its step.
        p->timer_ = loop.at(when, [p] { p->end(false); });
        return p;
    }

    Pause(EventLoop &loop, Done done) : loop_(loop), done_(std::move(done)) {}

    void cancel() override { end(true); }

private:
    void end(bool cancelled)
    {
        Done done;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!done_)
                return;
            done = std::move(done_);
            done_ = nullptr;
            if (cancelled)
                loop_.cancel_timer(timer_);
        }
        if (!cancelled) {
            done(false); // from the timer, on the loop
            return;
        }
        // Never from inside cancel(): its caller may hold a lock (the
        // exchange's) that the report of this call takes again.
        loop_.at(Clock::now(), [done = std::move(done)] { done(true); });
    }

    EventLoop &loop_;
    std::mutex mutex_;
    Done done_;
    EventLoop::Id timer_ = 0;
};

} // namespace

// One part: sent in the vendor's next free slot, and again after a rate
// limit's documented wait while the part's time lasts.
class HostedTranslator::PartCall : public StepCall, public std::enable_shared_from_this<PartCall>
{
public:
    PartCall(HostedTranslator &owner, TranslateRequest part, CallObserver observer)
        : owner_(owner),
          part_(std::move(part)),
          observer_(std::move(observer)),
          give_up_(Clock::now() + owner.ctx_.config.timing.vendor_deadline)
    {}

    void go(Clock::time_point earliest)
    {
        const Clock::time_point slot = owner_.pacer_.reserve(earliest);
        const Clock::time_point now = Clock::now();
        if (slot <= now) {
            send();
            return;
        }
        EventLoop &loop = *owner_.ctx_.loop;
        if (slot > give_up_) {
            // The plan's rate is taken for longer than this part may wait:
            // busy now, with when to come back, rather than a queue that
            // grows with every text. Told from the loop, since this may run
            // inside the request's own start.
            owner_.pacer_.give_back(slot);
            CallResult r = CallResult::failure(
                429,
                std::string(owner_.ctx_.vendor.label) + " busy: its plan's request rate is taken for the next "
                    + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(slot - now).count() + 1) + " s",
                statuses_);
            r.reason = Reason::RateLimited;
            r.retry_after = std::chrono::duration_cast<std::chrono::seconds>(slot - now) + std::chrono::seconds(1);
            loop.at(now,
                    [self = shared_from_this(), r = std::move(r)]() mutable { self->observer_.done(std::move(r)); });
            return;
        }
        // Waiting for the vendor is progress of ours: the app's connection
        // is kept alive meanwhile. Told from the loop, since this may run
        // inside the request's own start.
        if (observer_.progress)
            loop.at(now, observer_.progress);
        const size_t step = next_step_++;
        started(step, Pause::start(loop, slot, [self = shared_from_this(), step, slot](bool cancelled) {
                    if (self->step_done(step) || cancelled) {
                        self->owner_.pacer_.give_back(slot); // the next text may have the turn
                        self->observer_.done(CallResult::failure(499, "call cancelled", self->statuses_));
                        return;
                    }
                    self->send();
                }));
    }

private:
    void send()
    {
        const size_t step = next_step_++;
        CallObserver o;
        o.progress = observer_.progress;
        o.done = [self = shared_from_this(), step](CallResult r) { self->finished(step, std::move(r)); };
        started(step, owner_.send_part(part_, attempt_, std::move(o)));
    }

    void finished(size_t step, CallResult r)
    {
        statuses_.insert(statuses_.end(), r.statuses.begin(), r.statuses.end());
        r.statuses = statuses_;
        const bool cancelled = step_done(step);
        const Clock::time_point now = Clock::now();
        const auto wait = std::chrono::duration_cast<Clock::duration>(r.resend_after * owner_.ctx_.config.timing.scale);
        const bool again = !cancelled && r.code != 200 && r.resend_after.count() >= 0
            && attempt_.index + 1 < kMaxAttempts && now + wait < give_up_;
        if (!again) {
            observer_.done(std::move(r));
            return;
        }
        if (wait.count() > 0)
            owner_.pacer_.hold_until(now + wait);
        ++attempt_.index;
        attempt_.other_signature = attempt_.other_signature || r.other_signature;
        go(now + wait);
    }

    HostedTranslator &owner_;
    TranslateRequest part_;
    CallObserver observer_;
    Clock::time_point give_up_;
    PartAttempt attempt_;
    size_t next_step_ = 0;
    std::vector<int> statuses_;
};

HostedTranslator::HostedTranslator(VendorContext ctx) : ctx_(std::move(ctx)), pacer_(configured_rate(ctx_)) {}

std::shared_ptr<CallHandle> HostedTranslator::translate(const TranslateRequest &request, CallObserver observer)
{
    return translate_in_parts(
        split_text(request.content, ctx_.vendor.part_limit, ctx_.vendor.part_unit),
        [this, request](const std::string &part, CallObserver o) {
            TranslateRequest one = request;
            one.content = part;
            auto call = std::make_shared<PartCall>(*this, std::move(one), std::move(o));
            call->go(Clock::now());
            return call;
        },
        std::move(observer));
}

ProbeResult HostedTranslator::probe(const Log &log, Clock::time_point)
{
    log.line(std::string(ctx_.vendor.label) + " at " + ctx_.backend->base().str() + " (" + probe_note()
             + "; checked on first use)");
    return ProbeResult::Unchecked;
}

} // namespace ondrel::gw
