// DeepL: a JSON POST to /v2/translate with the key in the Authorization
// header; /v2/usage is the free probe that also checks the key. A user's
// glossary becomes a glossary on DeepL's side, one per version and
// direction, made once and named by its id in each translation.
#include "translate/vendors/deepl.h"

#include "common/json.h"
#include "common/text.h"
#include "config/config.h"
#include "translate/step_call.h"
#include "translate/vendor.h"
#include "transport/failure.h"

#include <map>
#include <mutex>

namespace ondrel::gw {

using nlohmann::json;

std::string deepl_target(const std::string &target)
{
    return target == "zh-cn" ? "ZH-HANS" : "EN-US";
}

std::string deepl_default_url(const std::string &api_key)
{
    const bool free_key = api_key.size() >= 3 && api_key.compare(api_key.size() - 3, 3, ":fx") == 0;
    return free_key ? "https://api-free.deepl.com" : "https://api.deepl.com";
}

namespace {

// DeepL's bound on each side of an entry.
constexpr size_t kMaxEntryBytes = 1024;

bool deepl_takes(const std::string &term)
{
    if (term.empty() || term.size() > kMaxEntryBytes || is_ascii_space(term.front()) || is_ascii_space(term.back()))
        return false;
    for (const char c : term) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            return false;
    }
    return true;
}

} // namespace

std::string deepl_glossary_entries(const TermMatcher &terms)
{
    std::string out;
    for (const GlossaryEntry &e : terms.entries())
        if (deepl_takes(e.source) && deepl_takes(e.target))
            out += e.source + '\t' + e.target + '\n';
    return out;
}

namespace {

const char kUrl[] = "ONDREL_DEEPL_URL";
const char kApiKey[] = "ONDREL_DEEPL_API_KEY";

// A translation's direction as DeepL's glossaries name it.
struct Direction
{
    const char *from, *to;   // the glossary's languages
    const char *source_lang; // what /v2/translate is told the text is in
};

Direction direction_of(const std::string &target)
{
    return target == "zh-cn" ? Direction{"en", "zh", "EN"} : Direction{"zh", "en", "ZH"};
}

bool is_2xx(const BackendReply &r)
{
    return r.failure == Failure::None && r.status >= 200 && r.status < 300;
}

// An id as DeepL makes them (a UUID): nothing else goes into a path of ours.
bool plain_id(const std::string &id)
{
    if (id.empty() || id.size() > 100)
        return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
            return false;
    return true;
}

// The glossaries this gateway keeps on DeepL's side, one per glossary
// version and direction, by name ("ondrel-<version>-zh-en"). Each is made
// once: requests that need one being made wait for it. One DeepL refuses
// (a plan or a language pair without glossaries) is not asked for again,
// and its requests go without it. A glossary no request holds any longer
// (the file was changed) is deleted once another version of its direction
// has been made.
class DeeplGlossaries : public std::enable_shared_from_this<DeeplGlossaries>
{
public:
    // The glossary's id, or "" when the request goes without one.
    using Ready = std::function<void(const std::string &id)>;

    DeeplGlossaries(std::shared_ptr<Backend> backend, std::vector<std::string> secrets, std::string authorization,
                    std::chrono::milliseconds deadline, Log log)
        : backend_(std::move(backend)),
          secrets_(std::move(secrets)),
          authorization_(std::move(authorization)),
          deadline_(deadline),
          log_(std::move(log))
    {}

    // Calls ready with the id for glossary's terms into target: within this
    // call when it is known, else on the loop once it is made.
    void get(const std::shared_ptr<const Glossary> &glossary, const std::string &target, Ready ready)
    {
        const Direction d = direction_of(target);
        const std::string pair = std::string(d.from) + "-" + d.to;
        const std::string name = "ondrel-" + glossary->version() + "-" + pair;
        std::string id, entries;
        bool make = false, unusable = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto [it, inserted] = slots_.try_emplace(name);
            Slot &slot = it->second;
            slot.glossary = glossary;
            if (inserted) {
                slot.pair = pair;
                entries = deepl_glossary_entries(glossary->for_target(target));
                make = !entries.empty();
                unusable = !make;
                if (unusable)
                    slot.state = State::Refused;
            }
            if (slot.state == State::Making) {
                slot.waiting.push_back(std::move(ready));
                ready = nullptr;
            }
            id = slot.id;
        }
        if (unusable)
            log_.line("none of the terms of the glossary " + name + " can go to DeepL; translating without it");
        if (make)
            look_up(name, d, std::move(entries));
        if (ready)
            ready(id);
    }

    // A translation found the glossary `id` gone on DeepL's side: the next
    // request makes it again.
    void forget(const std::string &id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = slots_.begin(); it != slots_.end(); ++it)
            if (it->second.state == State::Made && it->second.id == id) {
                slots_.erase(it);
                return;
            }
    }

private:
    enum class State { Making, Made, Refused };
    struct Slot
    {
        State state = State::Making;
        std::string id;
        std::string pair;                       // "zh-en"
        std::weak_ptr<const Glossary> glossary; // the last one a request came with
        std::vector<Ready> waiting;
    };

    CallLimits limits() const
    {
        CallLimits l;
        l.idle = deadline_;
        l.deadline = Clock::now() + deadline_;
        return l;
    }

    std::vector<std::string> headers(bool with_body) const
    {
        std::vector<std::string> h{"Accept: application/json", authorization_};
        if (with_body)
            h.push_back("Content-Type: application/json");
        return h;
    }

    // A glossary of that name made before (by an earlier run of the gateway,
    // or another instance on the same key) is used rather than made again.
    void look_up(const std::string &name, Direction d, std::string entries)
    {
        BackendHandlers h;
        h.on_done = [self = shared_from_this(), name, d, entries = std::move(entries)](BackendReply r) mutable {
            if (is_2xx(r))
                if (std::string id = listed(r.body, name, d); !id.empty()) {
                    self->made(name, id);
                    return;
                }
            self->create(name, d, std::move(entries));
        };
        backend_->send("GET", "/v2/glossaries", headers(false), {}, limits(), std::move(h));
    }

    static std::string listed(const std::string &body, const std::string &name, Direction d)
    {
        const json reply = parse_json(body);
        const json *list = json_items(reply, "glossaries");
        if (!list || !list->is_array())
            return {};
        for (const json &g : *list) {
            const std::string *n = json_string(g, "name"), *id = json_string(g, "glossary_id"),
                              *from = json_string(g, "source_lang"), *to = json_string(g, "target_lang");
            const json *ready = json_member(g, "ready");
            if (n && *n == name && id && plain_id(*id) && from && ascii_lower(*from) == d.from && to
                && ascii_lower(*to) == d.to && !(ready && ready->is_boolean() && !ready->get<bool>()))
                return *id;
        }
        return {};
    }

    void create(const std::string &name, Direction d, std::string entries)
    {
        const json body = {{"name", name},
                           {"source_lang", d.from},
                           {"target_lang", d.to},
                           {"entries", std::move(entries)},
                           {"entries_format", "tsv"}};
        BackendHandlers h;
        h.on_done = [self = shared_from_this(), name](BackendReply r) {
            CallResult failed;
            if (is_2xx(r)) {
                const json reply = parse_json(r.body);
                const std::string *id = json_string(reply, "glossary_id");
                if (id && plain_id(*id)) {
                    self->made(name, *id);
                    return;
                }
                self->failed(name, "its reply lacks glossary_id");
                return;
            }
            map_backend_failure(r, *self->backend_, self->secrets_, &failed);
            // A refusal of the request itself stands: asking again would
            // only be refused again.
            const bool refused = r.failure == Failure::None && r.status >= 400 && r.status < 500 && r.status != 408
                && r.status != 429;
            if (refused || r.status == 456)
                self->refused(name, failed.message);
            else
                self->failed(name, failed.message);
        };
        backend_->post("/v2/glossaries", headers(true), dump_json(body), limits(), std::move(h));
    }

    void made(const std::string &name, const std::string &id)
    {
        std::vector<Ready> waiting;
        std::vector<std::string> unused;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = slots_.find(name);
            if (it == slots_.end())
                return;
            it->second.state = State::Made;
            it->second.id = id;
            waiting.swap(it->second.waiting);
            const std::string pair = it->second.pair;
            for (auto o = slots_.begin(); o != slots_.end();) {
                const Slot &other = o->second;
                if (o == it || other.pair != pair || other.state == State::Making || !other.glossary.expired()) {
                    ++o;
                    continue;
                }
                if (other.state == State::Made)
                    unused.push_back(other.id);
                o = slots_.erase(o);
            }
        }
        for (const std::string &old : unused)
            remove(old);
        for (Ready &r : waiting)
            r(id);
    }

    // Not asked for again: the requests go without it.
    void refused(const std::string &name, const std::string &why)
    {
        std::vector<Ready> waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = slots_.find(name);
            if (it == slots_.end())
                return;
            it->second.state = State::Refused;
            waiting.swap(it->second.waiting);
        }
        log_.line("DeepL refused the glossary " + name + " (" + why + "); translating without it");
        for (Ready &r : waiting)
            r("");
    }

    // Asked for again by the next request that needs it.
    void failed(const std::string &name, const std::string &why)
    {
        std::vector<Ready> waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = slots_.find(name);
            if (it == slots_.end())
                return;
            waiting.swap(it->second.waiting);
            slots_.erase(it);
        }
        log_.line("could not make the DeepL glossary " + name + " (" + why + "); translating without it for now");
        for (Ready &r : waiting)
            r("");
    }

    // Nobody waits for the answer; a glossary left behind costs DeepL's
    // room for glossaries, not a translation.
    void remove(const std::string &id)
    {
        BackendHandlers h;
        h.on_done = [self = shared_from_this(), id](BackendReply r) {
            if (is_2xx(r) || (r.failure == Failure::None && r.status == 404))
                return;
            CallResult failed;
            map_backend_failure(r, *self->backend_, self->secrets_, &failed);
            self->log_.line("could not delete the DeepL glossary " + id + " (" + failed.message + ")");
        };
        backend_->send("DELETE", "/v2/glossaries/" + id, headers(false), {}, limits(), std::move(h));
    }

    const std::shared_ptr<Backend> backend_;
    const std::vector<std::string> secrets_;
    const std::string authorization_;
    const std::chrono::milliseconds deadline_;
    const Log log_;
    std::mutex mutex_;
    std::map<std::string, Slot> slots_; // by name
};

// What a reply of the vendor's means; every member is read by its type.
CallResult read_reply(const BackendReply &r, const ReplyReading &how)
{
    CallResult out;
    if (r.status < 200 || r.status >= 300) {
        map_backend_failure(r, *how.backend, how.secrets, &out);
        if (r.status == 456) { // DeepL's "quota exceeded"
            out.code = 429;
            out.reason = Reason::RateLimited;
        }
        return out;
    }
    const json reply = parse_json(r.body);
    const json *translations = json_member(reply, "translations");
    const std::string *text = nullptr;
    if (translations && translations->is_array() && !translations->empty())
        text = json_string((*translations)[0], "text");
    if (!text)
        return CallResult::bad_reply("upstream reply lacks translations[0].text", r.attempts);
    out.text = *text;
    return out;
}

class DeeplTranslator : public Translator
{
public:
    explicit DeeplTranslator(VendorContext ctx)
        : ctx_(std::move(ctx)),
          glossaries_(std::make_shared<DeeplGlossaries>(ctx_.backend, ctx_.secrets, authorization(),
                                                        ctx_.config.timing.vendor_deadline, ctx_.log))
    {}

    std::shared_ptr<CallHandle> translate(const TranslateRequest &r, CallObserver observer) override
    {
        // A text without any of the terms goes as it would without a
        // glossary: naming its language could only be wrong for it.
        if (!r.glossary || r.glossary->for_target(r.target).find(r.content).empty())
            return send(r.content, r.target, {}, std::move(observer));
        auto call = std::make_shared<GlossaryCall>(*this, r, std::move(observer));
        call->wait();
        return call;
    }

    ProbeResult probe(const Log &log, Clock::time_point deadline) override
    {
        const BackendReply r = ctx_.backend->get_and_wait("/v2/usage", headers(), deadline);
        const std::string where = "DeepL at " + ctx_.backend->base().str();
        if (const auto failed = probe_transfer_failure(r, *ctx_.backend, log))
            return *failed;
        if (r.status == 401 || r.status == 403) {
            log.line(where + " rejected the API key \xE2\x80\x94 check ONDREL_DEEPL_API_KEY");
            return ProbeResult::failed(Reason::KeyRejected);
        }
        if (r.status == 456) { // DeepL's "quota exceeded"
            log.line(where + " says the character quota is used up");
            return ProbeResult::failed(Reason::RateLimited);
        }
        // Reachable only when it reports usage as DeepL does.
        if (r.status != 200 || !json_member(parse_json(r.body), "character_count")) {
            const Reason reason = reason_of_status(r.status);
            log.line(where + " does not answer as DeepL (status " + std::to_string(r.status) + " at /v2/usage)");
            return ProbeResult::failed(reason == Reason::None ? Reason::BadReply : reason);
        }
        log.line(where + " is reachable");
        return ProbeResult::Reachable;
    }

private:
    // A request with a glossary: its id first (made, or waited for), then
    // the translation. A glossary DeepL lost is made again, once.
    class GlossaryCall : public StepCall, public std::enable_shared_from_this<GlossaryCall>
    {
    public:
        GlossaryCall(DeeplTranslator &owner, const TranslateRequest &request, CallObserver observer)
            : owner_(owner),
              content_(request.content),
              target_(request.target),
              observer_(std::move(observer)),
              glossary_(request.glossary)
        {}

        void wait()
        {
            std::shared_ptr<const Glossary> glossary;
            bool cancelled = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                cancelled = cancelled_;
                waiting_ = !cancelled;
                glossary = glossary_;
            }
            if (cancelled || !glossary) {
                finish(CallResult::failure(499, "call cancelled", statuses_));
                return;
            }
            owner_.glossaries_->get(glossary, target_,
                                    [self = shared_from_this()](const std::string &id) { self->send(id); });
        }

        void cancel() override
        {
            bool waiting = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                cancelled_ = true;
                waiting = waiting_;
                waiting_ = false;
            }
            StepCall::cancel();
            // Nothing of ours is under way to report it: the wait ends here.
            if (waiting)
                owner_.ctx_.loop->at(Clock::now(), [self = shared_from_this()] {
                    self->finish(CallResult::failure(499, "call cancelled", self->statuses_));
                });
        }

    private:
        void send(const std::string &id)
        {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!waiting_)
                    return; // cancelled meanwhile, and reported so
                waiting_ = false;
            }
            const size_t step = next_step_++;
            CallObserver o;
            o.progress = observer_.progress;
            o.done = [self = shared_from_this(), step, id](CallResult r) { self->sent(step, id, std::move(r)); };
            started(step, owner_.send(content_, target_, id, std::move(o)));
        }

        void sent(size_t step, const std::string &id, CallResult r)
        {
            const bool cancelled = step_done(step);
            statuses_.insert(statuses_.end(), r.statuses.begin(), r.statuses.end());
            r.statuses = statuses_;
            const bool lost = !id.empty() && !r.statuses.empty() && r.statuses.back() == 404;
            if (lost && !cancelled && !made_again_) {
                made_again_ = true;
                owner_.glossaries_->forget(id);
                wait();
                return;
            }
            finish(std::move(r));
        }

        void finish(CallResult r)
        {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (reported_)
                    return;
                reported_ = true;
                // Held no longer than the request: a glossary nobody holds
                // is one DeepL's copy of may be deleted.
                glossary_.reset();
            }
            observer_.done(std::move(r));
        }

        DeeplTranslator &owner_;
        const std::string content_, target_;
        CallObserver observer_;
        std::mutex mutex_;
        std::shared_ptr<const Glossary> glossary_;
        bool waiting_ = false, cancelled_ = false, reported_ = false;
        // Touched by one step at a time.
        size_t next_step_ = 0;
        bool made_again_ = false;
        std::vector<int> statuses_;
    };

    // One translation; with a glossary's id when there is one.
    std::shared_ptr<CallHandle> send(const std::string &content, const std::string &target,
                                     const std::string &glossary_id, CallObserver observer) const
    {
        json request = {{"text", json::array({content})}, {"target_lang", deepl_target(target)}};
        if (!glossary_id.empty()) {
            // DeepL applies a glossary only to a text in its source language.
            request["source_lang"] = direction_of(target).source_lang;
            request["glossary_id"] = glossary_id;
        }
        return vendor_post(
            ctx_, "/v2/translate", headers(), dump_json(request), std::move(observer),
            [how = ReplyReading{ctx_.backend, ctx_.secrets, content}](const BackendReply &r) {
                return read_reply(r, how);
            },
            ErrorReplies::Read);
    }

    std::string authorization() const { return "Authorization: DeepL-Auth-Key " + ctx_.setting(kApiKey); }

    std::vector<std::string> headers() const
    {
        return {"Content-Type: application/json", "Accept: application/json", authorization()};
    }

    VendorContext ctx_;
    std::shared_ptr<DeeplGlossaries> glossaries_;
};

// The key's own host unless one is set; a base given with the API version is
// accepted, since requests add /v2 themselves.
std::string resolve_url(const Config &config, std::string url)
{
    if (url.empty())
        url = deepl_default_url(config.vendor_setting(kApiKey));
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v2") == 0)
        url.resize(url.size() - 3);
    return url;
}

} // namespace

extern const Vendor deepl_vendor;
const Vendor deepl_vendor = [] {
    Vendor v;
    v.name = "deepl";
    v.label = "DeepL";
    v.settings = {
        {"--deepl-url", kUrl, "URL",
         "Override the DeepL API base URL (for testing and self-hosted proxies). Default: https://api-free.deepl.com "
         "for keys ending in :fx, else https://api.deepl.com.",
         SettingForm::Url},
        {"--deepl-api-key-file", kApiKey, nullptr, "DeepL API key.", SettingForm::Secret},
    };
    v.settings_note = "DeepL: keys ending in :fx go to https://api-free.deepl.com, others to https://api.deepl.com.";
    v.url_setting = kUrl;
    v.required = {kApiKey};
    v.make = make_translator<DeeplTranslator>;
    v.resolve_url = resolve_url;
    v.read_reply = read_reply;
    v.applies_glossary = true; // a glossary per request, as DeepL's own glossaries
    return v;
}();

} // namespace ondrel::gw
