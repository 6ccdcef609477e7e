/*
 * Turns a text already split into parts into one translation, in either of two ways.
 * translate_in_parts sends the parts strictly one after another, each call's done starting the
 * next. translate_pieces runs several at once, bounded by a per-request limit and optionally by
 * shared slots, and takes blank or cached pieces without a call. Both glue results with each
 * part's gap in the original order, and a failed part ends the whole run. The parallel run's state
 * sits behind one mutex, released before calls, slots or the observer are invoked.
 */
#include "translate/parts.h"

#include "common/text.h"
#include "translate/step_call.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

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
        // The callback owns the run, so it lives until the part has reported even if the caller
        // drops its handle.
        o.done = [self = shared_from_this(), i](CallResult r) { self->finished(i, std::move(r)); };
        started(i, call_(parts_[i].text, std::move(o)));
    }

private:
    void finished(size_t i, CallResult r)
    {
        statuses_.insert(statuses_.end(), r.statuses.begin(), r.statuses.end());
        // Read before the result is judged, since a cancel may arrive while the part is finishing;
        // it matters only if parts remain.
        const bool cancelled = step_done(i);
        if (r.code != 200) {
            r.statuses = statuses_;
            observer_.done(std::move(r));
            return;
        }
        // The gap is the text that stood between this part and the next: "A" with gap "\n", then
        // "B", joins as "A\nB".
        joined_ += r.text + parts_[i].gap;
        // With the last part in, the translation is complete and is delivered even if a cancel
        // came meanwhile.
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
    // start(0) reads parts_[0] unconditionally, so an empty list becomes one empty part.
    if (parts.empty())
        parts.push_back({});
    auto run = std::make_shared<PartsRun>(std::move(parts), std::move(call), std::move(observer));
    run->start(0);
    return run;
}

namespace {

class PiecesRun : public CallHandle, public std::enable_shared_from_this<PiecesRun>
{
public:
    // results_ is sized from the member parts_, not the moved-from parameter, which relies on
    // parts_ being declared before it.
    PiecesRun(std::vector<TextPart> parts, PieceLimits limits, PieceSource source, EventLoop &loop,
              CallObserver observer)
        : parts_(std::move(parts)),
          limits_(std::move(limits)),
          source_(std::move(source)),
          loop_(loop),
          observer_(std::move(observer)),
          results_(parts_.size())
    {
        // A limit of 0 would let fill() claim nothing, and the run would never end.
        if (limits_.at_once == 0)
            limits_.at_once = 1;
    }

    void begin()
    {
        for (size_t i = 0; i < parts_.size(); ++i) {
            if (is_blank(parts_[i].text)) {
                results_[i] = parts_[i].text;
                continue;
            }
            ++sent_;
            if (source_.cached)
                if (auto kept = source_.cached(parts_[i].text)) {
                    results_[i] = std::move(*kept);
                    ++cached_;
                    continue;
                }
            todo_.push_back(i);
        }
        if (todo_.empty()) {
            // Never report from inside the caller's own call.
            std::lock_guard<std::mutex> lock(mutex_);
            // Marks the run as over before the report is delivered, so a cancel() in between adds
            // no second one.
            ended_ = true;
            stop_tick_locked();
            loop_.at(Clock::now(), [self = shared_from_this()] { self->observer_.done(self->joined()); });
            return;
        }
        tick();
        fill();
    }

    void cancel() override
    {
        std::vector<std::shared_ptr<CallHandle>> running;
        std::vector<uint64_t> waiting;
        {
            // Handles are only collected under the lock and cancelled after it: a cancelled call
            // may report through piece_done(), which takes the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            if (ended_)
                return;
            ended_ = true;
            stop_tick_locked();
            stop_locked(&running, &waiting);
        }
        stop(running, waiting);
        // failure() runs when the loop gets here, so statuses of pieces that reported in the
        // meantime are included.
        loop_.at(Clock::now(), [self = shared_from_this()] {
            self->observer_.done(self->failure(CallResult::failure(499, "call cancelled")));
        });
    }

private:
    // Asks for slots for as many pieces as this request may run at once.
    void fill()
    {
        std::vector<size_t> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!ended_ && claimed_ < limits_.at_once && !todo_.empty()) {
                next.push_back(todo_.front());
                todo_.pop_front();
                ++claimed_;
                // Entered before acquire(), because the slot may be granted, and launch() may
                // erase the entry, before the id is known.
                waiting_[next.back()] = 0;
            }
        }
        for (size_t i : next) {
            auto start = [self = shared_from_this(), i] { self->launch(i); };
            if (!limits_.slots) {
                start();
                continue;
            }
            const uint64_t id = limits_.slots->acquire(limits_.user, start);
            std::lock_guard<std::mutex> lock(mutex_);
            // A missing entry means the piece has already launched; adding it again would make it
            // look as if it still waited.
            if (auto it = waiting_.find(i); it != waiting_.end())
                it->second = id;
        }
    }

    // Piece i has its slot.
    void launch(size_t i)
    {
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.erase(i);
            ended = ended_;
        }
        // The run ended while this piece was queued. Its slot was granted all the same and has to
        // be returned here, as no piece_done() will follow.
        if (ended) {
            unlock_slot(); // outside the lock: the slot may pass to a piece of this run
            return;
        }
        CallObserver o;
        o.progress = observer_.progress;
        o.done = [self = shared_from_this(), i](CallResult r) { self->piece_done(i, std::move(r)); };
        std::shared_ptr<CallHandle> handle = source_.call(parts_[i].text, std::move(o));
        bool cancel_now = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The call may have reported before returning its handle. results_ shows a success and
            // finished_ also a failure; storing the handle then would leave a stale entry.
            if (!results_[i] && !finished_.count(i))
                running_[i] = handle;
            // A run that ended during source_.call() could not find this handle in running_, so it
            // is cancelled here.
            cancel_now = ended_;
        }
        if (cancel_now && handle)
            handle->cancel();
    }

    void piece_done(size_t i, CallResult r)
    {
        // Released before mutex_ is taken, since the freed slot may go straight to launch() of
        // another piece in this run.
        unlock_slot();
        std::vector<std::shared_ptr<CallHandle>> running;
        std::vector<uint64_t> waiting;
        bool report = false, all = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.erase(i);
            finished_.insert(i);
            --claimed_;
            statuses_.insert(statuses_.end(), r.statuses.begin(), r.statuses.end());
            if (ended_)
                return;
            if (r.code != 200) {
                ended_ = report = true;
                stop_tick_locked();
                stop_locked(&running, &waiting);
            } else {
                truncated_ = truncated_ || r.truncated;
                results_[i] = std::move(r.text);
                all = todo_.empty() && claimed_ == 0;
                ended_ = all;
                if (ended_)
                    stop_tick_locked();
            }
        }
        if (report) {
            stop(running, waiting);
            observer_.done(failure(std::move(r)));
            return;
        }
        if (all) {
            observer_.done(joined());
            return;
        }
        fill();
    }

    void unlock_slot()
    {
        if (limits_.slots)
            limits_.slots->release(limits_.user);
    }

    // Needs mutex_ held. Copies the handles out, so that entries erased by piece_done() don't
    // disturb the later cancelling.
    void stop_locked(std::vector<std::shared_ptr<CallHandle>> *running, std::vector<uint64_t> *waiting)
    {
        for (auto &entry : running_)
            running->push_back(entry.second);
        for (auto &entry : waiting_)
            waiting->push_back(entry.second);
        todo_.clear();
    }

    void stop(const std::vector<std::shared_ptr<CallHandle>> &running, const std::vector<uint64_t> &waiting)
    {
        // Id 0 means acquire() has not returned its id yet; such a piece gives its slot back in
        // launch() instead.
        for (uint64_t id : waiting)
            if (limits_.slots && id)
                limits_.slots->leave(id);
        for (const auto &h : running)
            if (h)
                h->cancel();
    }

    // Pieces waiting for a slot send nothing; the wait is reported all the same.
    void tick()
    {
        // Held weakly, so a pending tick does not keep an abandoned run alive.
        std::weak_ptr<PiecesRun> weak = weak_from_this();
        const EventLoop::Id timer = loop_.at(Clock::now() + limits_.keepalive, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            bool waits = false;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                if (self->ended_)
                    return;
                waits = !self->waiting_.empty() || !self->todo_.empty();
            }
            if (waits && self->observer_.progress)
                self->observer_.progress();
            self->tick();
        });
        std::lock_guard<std::mutex> lock(mutex_);
        tick_timer_ = timer;
        // The run may have ended after the timer was set but before its id was stored, when
        // stop_tick_locked() could not see it.
        if (ended_)
            stop_tick_locked();
    }

    // The keep-alive tick goes with the run, not when it would have fired.
    void stop_tick_locked()
    {
        if (tick_timer_)
            loop_.cancel_timer(tick_timer_);
        tick_timer_ = 0;
    }

    // Takes mutex_ itself, so call it unlocked. The run's statuses replace the piece's own, which
    // piece_done() has already added to them.
    CallResult failure(CallResult r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r.statuses = statuses_;
        r.pieces = sent_;
        r.pieces_cached = cached_;
        return r;
    }

    // Call it unlocked and only once every piece has a result, since each optional is dereferenced
    // unchecked.
    CallResult joined()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        CallResult out;
        for (size_t i = 0; i < parts_.size(); ++i)
            out.text += *results_[i] + parts_[i].gap;
        out.statuses = statuses_;
        out.truncated = truncated_;
        out.pieces = sent_;
        out.pieces_cached = cached_;
        return out;
    }

    std::vector<TextPart> parts_;
    PieceLimits limits_;
    PieceSource source_;
    // Held by reference: the loop must outlive the run.
    EventLoop &loop_;
    CallObserver observer_;

    std::mutex mutex_; // everything below
    // Empty until the piece is resolved, whether blank, cached or translated.
    std::vector<std::optional<std::string>> results_;
    std::deque<size_t> todo_;
    std::map<size_t, std::shared_ptr<CallHandle>> running_;
    std::map<size_t, uint64_t> waiting_; // piece -> its place in the slots' queue (0: not yet known)
    std::set<size_t> finished_;
    size_t claimed_ = 0; // pieces waiting for a slot or running
    size_t sent_ = 0;    // pieces that are not blank
    size_t cached_ = 0;
    bool ended_ = false; // reported, or about to be; nothing starts any more
    EventLoop::Id tick_timer_ = 0;
    bool truncated_ = false;
    std::vector<int> statuses_;
};

} // namespace

std::shared_ptr<CallHandle> translate_pieces(std::vector<TextPart> parts, PieceLimits limits, PieceSource source,
                                             EventLoop &loop, CallObserver observer)
{
    auto run = std::make_shared<PiecesRun>(std::move(parts), std::move(limits), std::move(source), loop,
                                           std::move(observer));
    run->begin();
    return run;
}

} // namespace ondrel::gw
