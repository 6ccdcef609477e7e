// Translation through the chat model: the text as the user message, an
// instruction as the system message, streamed like any chat answer.
#include "translate/vendors/llm.h"

#include "common/text.h"
#include "config/config.h"
#include "translate/parts.h"
#include "translate/split.h"
#include "translate/terms.h"
#include "translate/vendor.h"

#include <mutex>

namespace ondrel::gw {

namespace {

// A long text's names and terms, asked of the model before its pieces go
// out, so that every piece renders them one way. The question takes one of
// the gateway's chat calls like a piece; its failure (or an answer that is
// not the object asked for) costs nothing but the question: the pieces then
// go out with the glossary's terms alone.
class TermsFirst : public CallHandle, public std::enable_shared_from_this<TermsFirst>
{
public:
    using Pieces = std::function<std::shared_ptr<CallHandle>(std::vector<GlossaryEntry> terms, CallObserver)>;

    TermsFirst(std::shared_ptr<ChatModel> chat, std::shared_ptr<CallSlots> slots, EventLoop &loop,
               TranslateRequest request, const TermMatcher *glossary, CallLimits limits,
               std::chrono::milliseconds keepalive, Pieces pieces, CallObserver observer)
        : chat_(std::move(chat)),
          slots_(std::move(slots)),
          loop_(loop),
          request_(std::move(request)),
          glossary_(glossary),
          limits_(limits),
          keepalive_(keepalive),
          pieces_(std::move(pieces)),
          observer_(std::move(observer))
    {}

    void begin()
    {
        tick();
        const uint64_t id = slots_->acquire(request_.user, [self = shared_from_this()] { self->ask(); });
        std::lock_guard<std::mutex> lock(mutex_);
        slot_id_ = id;
    }

    void cancel() override
    {
        std::shared_ptr<CallHandle> inner;
        Phase phase;
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (cancelled_)
                return;
            cancelled_ = true;
            phase = phase_;
            inner = inner_;
            id = slot_id_;
            stop_tick_locked();
        }
        // Outside the lock: what is cancelled reports through this run.
        if (phase == Phase::Waiting) {
            if (id)
                slots_->leave(id);
            loop_.at(Clock::now(),
                     [self = shared_from_this()] { self->report(CallResult::failure(499, "call cancelled")); });
            return;
        }
        if (inner)
            inner->cancel();
    }

private:
    enum class Phase { Waiting, Asking, Pieces };

    // The slot is ours.
    void ask()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_tick_locked();
            if (cancelled_) {
                phase_ = Phase::Pieces; // nothing more starts
            } else {
                phase_ = Phase::Asking;
            }
        }
        if (phase() != Phase::Asking) {
            slots_->release(request_.user);
            report(CallResult::failure(499, "call cancelled"));
            return;
        }
        CallObserver o;
        o.progress = observer_.progress;
        o.done = [self = shared_from_this()](CallResult r) { self->answered(std::move(r)); };
        auto handle = chat_->complete(terms_instruction(request_.target), request_.content, limits_, std::move(o));
        bool cancel_now = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (phase_ == Phase::Asking) {
                inner_ = handle;
                cancel_now = cancelled_;
            }
        }
        if (cancel_now && handle)
            handle->cancel();
    }

    void answered(CallResult r)
    {
        slots_->release(request_.user);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            phase_ = Phase::Pieces;
            inner_.reset();
            statuses_ = r.statuses;
        }
        if (cancelled()) {
            report(CallResult::failure(499, "call cancelled", r.statuses));
            return;
        }
        std::vector<GlossaryEntry> proposed;
        if (r.code == 200 && !r.truncated)
            proposed = read_proposed_terms(r.text, request_.content);
        CallObserver o;
        o.progress = observer_.progress;
        o.done = [self = shared_from_this()](CallResult result) { self->report(std::move(result)); };
        auto handle = pieces_(combine_terms(glossary_, request_.content, std::move(proposed)), std::move(o));
        bool cancel_now = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!reported_)
                inner_ = handle;
            cancel_now = cancelled_;
        }
        if (cancel_now && handle)
            handle->cancel();
    }

    void report(CallResult r)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reported_)
                return;
            reported_ = true;
            inner_.reset();
            stop_tick_locked();
            r.statuses.insert(r.statuses.begin(), statuses_.begin(), statuses_.end());
        }
        observer_.done(std::move(r));
    }

    Phase phase()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return phase_;
    }

    bool cancelled()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_;
    }

    // Waiting for a chat call sends nothing; the wait is reported all the same.
    void tick()
    {
        std::weak_ptr<TermsFirst> weak = weak_from_this();
        const EventLoop::Id timer = loop_.at(Clock::now() + keepalive_, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                if (self->phase_ != Phase::Waiting || self->cancelled_)
                    return;
            }
            if (self->observer_.progress)
                self->observer_.progress();
            self->tick();
        });
        std::lock_guard<std::mutex> lock(mutex_);
        tick_timer_ = timer;
        if (phase_ != Phase::Waiting || cancelled_)
            stop_tick_locked();
    }

    void stop_tick_locked()
    {
        if (tick_timer_)
            loop_.cancel_timer(tick_timer_);
        tick_timer_ = 0;
    }

    std::shared_ptr<ChatModel> chat_;
    std::shared_ptr<CallSlots> slots_;
    EventLoop &loop_;
    const TranslateRequest request_;
    const TermMatcher *glossary_; // held by request_.glossary
    const CallLimits limits_;
    const std::chrono::milliseconds keepalive_;
    Pieces pieces_;
    CallObserver observer_;

    std::mutex mutex_; // everything below
    Phase phase_ = Phase::Waiting;
    bool cancelled_ = false, reported_ = false;
    uint64_t slot_id_ = 0;
    std::shared_ptr<CallHandle> inner_;
    std::vector<int> statuses_; // the question's
    EventLoop::Id tick_timer_ = 0;
};

// A long text goes in pieces of whole paragraphs, several at once: the model
// writes each piece at its own pace, so the text takes about as long as its
// longest pieces rather than all of it in sequence, and a piece already
// translated (the same paragraphs, another edit elsewhere) comes from the cache.
class LlmTranslator : public Translator
{
public:
    LlmTranslator(std::shared_ptr<ChatModel> chat, const Config &config, EventLoop &loop,
                  std::shared_ptr<TranslationCache> cache, std::shared_ptr<CallSlots> slots)
        : chat_(std::move(chat)),
          timing_(config.timing),
          piece_chars_(config.llm_piece_chars),
          at_once_(config.llm_parallel),
          terms_first_(config.llm_terms_first),
          slots_(slots ? std::move(slots) : std::make_shared<CallSlots>(config.llm_max_calls)),
          loop_(loop),
          cache_(std::move(cache))
    {}

    std::shared_ptr<CallHandle> translate(const TranslateRequest &request, CallObserver observer) override
    {
        CallLimits limits;
        limits.idle = timing_.translate_idle;
        limits.first_byte = timing_.first_byte;
        limits.keepalive = timing_.keepalive_interval;
        limits.deadline = Clock::now() + timing_.call_cap;
        const TermMatcher *glossary = request.glossary ? &request.glossary->for_target(request.target) : nullptr;
        if (utf8_chars(request.content) <= piece_chars_) {
            std::vector<const GlossaryEntry *> terms;
            if (glossary)
                terms = glossary->find(request.content);
            return chat_->complete(translation_instruction(request.target, terms), request.content, limits,
                                   std::move(observer));
        }
        auto pieces = [this, request, limits](std::vector<GlossaryEntry> terms, CallObserver o) {
            return translate_with_terms(request, std::move(terms), limits, std::move(o));
        };
        if (!terms_first_)
            return pieces(combine_terms(glossary, request.content, {}), std::move(observer));
        auto run = std::make_shared<TermsFirst>(chat_, slots_, loop_, request, glossary, limits,
                                                timing_.keepalive_interval, std::move(pieces), std::move(observer));
        run->begin();
        return run;
    }

    // The chat model's own probe covers it.
    ProbeResult probe(const Log &, Clock::time_point) override { return ProbeResult::Unchecked; }

private:
    // The pieces, each told the terms that occur in it. A piece is kept
    // under the model's name and the terms it was told: another model's
    // answer, or one made under other renderings, is no answer of this one.
    std::shared_ptr<CallHandle> translate_with_terms(const TranslateRequest &request, std::vector<GlossaryEntry> terms,
                                                     const CallLimits &limits, CallObserver observer)
    {
        auto matcher = std::make_shared<const TermMatcher>(std::move(terms));
        const std::string model = "llm/" + chat_->model();
        const std::string target = request.target;
        auto key_of = [model, target, matcher](const std::string &piece, std::vector<const GlossaryEntry *> *told) {
            *told = matcher->find(piece);
            const std::string digest = terms_digest(*told);
            return TranslationCache::key(digest.empty() ? model : model + "#" + digest, target, piece);
        };
        PieceSource source;
        if (cache_)
            source.cached = [cache = cache_, key_of](const std::string &piece) {
                std::vector<const GlossaryEntry *> told;
                return cache->get(key_of(piece, &told));
            };
        source.call = [chat = chat_, cache = cache_, key_of, target, limits, matcher](const std::string &piece,
                                                                                      CallObserver o) {
            std::vector<const GlossaryEntry *> told;
            std::string key = key_of(piece, &told);
            if (cache)
                o = keeping_complete(std::move(o),
                                     [cache, key = std::move(key)](const std::string &text) { cache->put(key, text); });
            return chat->complete(translation_instruction(target, told), piece, limits, std::move(o));
        };
        PieceLimits pl;
        pl.at_once = at_once_;
        pl.slots = slots_;
        pl.user = request.user;
        pl.keepalive = timing_.keepalive_interval;
        return translate_pieces(split_paragraphs(request.content, piece_chars_), std::move(pl), std::move(source),
                                loop_, std::move(observer));
    }

    std::shared_ptr<ChatModel> chat_;
    Timing timing_;
    size_t piece_chars_;
    size_t at_once_;
    bool terms_first_;
    std::shared_ptr<CallSlots> slots_; // shared by every request
    EventLoop &loop_;
    std::shared_ptr<TranslationCache> cache_;
};

std::unique_ptr<Translator> make(const VendorContext &ctx, std::string *missing)
{
    if (!ctx.chat) {
        *missing = "translation back-end not configured (translator llm, but " + ctx.chat_off + ")";
        return nullptr;
    }
    return std::make_unique<LlmTranslator>(ctx.chat, ctx.config, *ctx.loop, ctx.cache, ctx.chat_slots);
}

} // namespace

extern const Vendor llm_vendor;
const Vendor llm_vendor = [] {
    Vendor v;
    v.name = "llm";
    v.label = "LLM back-end";
    v.make = make;
    v.applies_glossary = true;
    return v;
}();

} // namespace ondrel::gw
