#include "api/service.h"

#include "api/token.h"
#include "common/json.h"
#include "common/text.h"

#include "ondrel_version.h"

#include <openssl/evp.h>

#include <optional>

namespace ondrel::gw {

using nlohmann::json;

namespace {

// The JSON object of a POST body, or the 400 reply saying what is wrong.
bool parse_object(const std::string &body, json *out, Reply *bad)
{
    *out = parse_json(body);
    if (out->is_discarded()) {
        *bad = Reply::error(400, "body is not valid JSON");
        return false;
    }
    if (!out->is_object()) {
        *bad = Reply::error(400, "body must be a JSON object");
        return false;
    }
    return true;
}

// A member that must be a string, or the 400 reply naming it.
const std::string *string_field(const json &request, const char *name, Reply *bad)
{
    const std::string *value = json_string(request, name);
    if (!value)
        *bad = Reply::error(400, std::string("member \"") + name + "\" must be a string");
    return value;
}

// A text over its endpoint's bound, or nullopt.
std::optional<Reply> too_long(const std::string &text, const char *name, size_t max_chars)
{
    if (text.size() <= max_chars || utf8_chars(text) <= max_chars)
        return std::nullopt;
    return Reply::error(
        413, std::string("member \"") + name + "\" longer than " + std::to_string(max_chars) + " characters");
}

Reply answer(const CallResult &r, bool translation)
{
    if (r.code != 200)
        return Reply::error(r.code, r.message);
    // The app resolves character references in what it gets; escaping "&"
    // makes it show exactly the back-end's text.
    const std::string text = escape_amp(r.text);
    return Reply::ok(translation ? json{{"translatedText", text}} : json(text));
}

// The shared cache's key: a prefix, and a hash so the key's length does not
// grow with the text and no user text is visible in Redis' key space.
std::string shared_key(const std::string &key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out = "ondrel:cache:";
    for (unsigned i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A translation that first asks the shared cache, and calls the back-end when
// the cache misses, is down, or has not answered in time. Every step runs on
// the loop's thread, like any call's; the first of hit, miss or time-out decides.
class SharedLookup : public CallHandle, public std::enable_shared_from_this<SharedLookup>
{
public:
    using Start = std::function<std::shared_ptr<CallHandle>(CallObserver)>;
    SharedLookup(EventLoop &loop, CallObserver observer, Start start)
        : loop_(loop),
          observer_(std::move(observer)),
          start_(std::move(start))
    {}

    void begin(RedisStore &store, std::string key, std::chrono::milliseconds bound, std::function<void(bool)> count)
    {
        count_ = std::move(count);
        std::weak_ptr<SharedLookup> weak = weak_from_this();
        const EventLoop::Id timer = loop_.at(Clock::now() + bound, [weak] {
            if (auto self = weak.lock())
                self->miss();
        });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            timer_ = timer;
        }
        // Held strongly: the lookup must finish even if the app leaves first.
        store.get(std::move(key), [self = shared_from_this()](std::optional<std::string> text) {
            self->loop_.at(Clock::now(), [self, text = std::move(text)]() mutable {
                if (text)
                    self->hit(std::move(*text));
                else
                    self->miss();
            });
        });
    }

    void cancel() override
    {
        std::shared_ptr<CallHandle> inner;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
            inner = inner_;
            if (!inner && !decided_) {
                decided_ = true;
                loop_.at(Clock::now(), [done = observer_.done] { done(CallResult::failure(499, "call cancelled")); });
            }
        }
        if (inner)
            inner->cancel();
    }

private:
    bool decide()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (decided_)
            return false;
        decided_ = true;
        if (timer_)
            loop_.cancel_timer(timer_);
        return true;
    }

    void hit(std::string text)
    {
        if (!decide())
            return;
        count_(true);
        CallResult r;
        r.text = std::move(text);
        r.vendor = "cache";
        observer_.done(std::move(r));
    }

    void miss()
    {
        if (!decide())
            return;
        count_(false);
        auto inner = start_(std::move(observer_));
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inner_ = inner;
            cancelled = cancelled_;
        }
        if (cancelled)
            inner->cancel();
    }

    EventLoop &loop_;
    CallObserver observer_;
    Start start_;
    std::function<void(bool)> count_;
    std::mutex mutex_;
    EventLoop::Id timer_ = 0;
    bool decided_ = false, cancelled_ = false;
    std::shared_ptr<CallHandle> inner_;
};

} // namespace

Service::Service(const Config &config, std::function<size_t()> in_flight)
    : config_(config),
      in_flight_(std::move(in_flight)),
      limits_(LimitSettings{config.user_rpm, config.user_daily_chars, config.timing.rate_window}, config.wall_clock)
{}

bool Service::reload_keys(std::string *why)
{
    auto keys = ClientKeys::read(config_.client_keys_file, why);
    if (!keys)
        return false;
    metrics_.add_users(keys->names());
    auto shared = std::make_shared<const ClientKeys>(std::move(*keys));
    std::lock_guard<std::mutex> lock(keys_mutex_);
    keys_ = std::move(shared);
    return true;
}

size_t Service::user_count() const
{
    std::lock_guard<std::mutex> lock(keys_mutex_);
    return keys_ ? keys_->size() : 0;
}

std::optional<std::string> Service::identify(const RequestHead &head) const
{
    if (config_.client_keys_file.empty()) {
        if (!bearer_token_matches(head.authorization, head.authorization_size, config_.service_token))
            return std::nullopt;
        return std::string("-");
    }
    const auto token = bearer_token(head.authorization, head.authorization_size);
    if (!token)
        return std::nullopt;
    if (!config_.service_token.empty() && constant_time_equal(*token, config_.service_token))
        return std::string("-");
    std::shared_ptr<const ClientKeys> keys;
    {
        std::lock_guard<std::mutex> lock(keys_mutex_);
        keys = keys_;
    }
    if (!keys)
        return std::nullopt;
    return keys->user_for(std::string(*token));
}

std::optional<Reply> Service::over_limit(const std::string &user, const std::string &text)
{
    const uint64_t chars = utf8_chars(text);
    if (auto refused = limits_.take(user, chars)) {
        Reply r = Reply::error(429, refused->message);
        r.retry_after = refused->retry_after;
        return r;
    }
    metrics_.user_chars(user, chars);
    return std::nullopt;
}

void Service::set_backends(Backends backends)
{
    backends_ = std::move(backends);
    if (backends_.translator && config_.cache_bytes > 0)
        cache_ = std::make_unique<TranslationCache>(config_.cache_bytes, config_.cache_ttl, config_.clock);
}

void Service::set_shared_cache(RedisStore *store, EventLoop *loop)
{
    shared_ = store;
    loop_ = loop;
    if (shared_)
        cache_.reset();
}

std::shared_ptr<CallHandle> Service::shared_lookup(const std::string &text, const std::string &target,
                                                   CallObserver observer)
{
    std::string key = shared_key(TranslationCache::key(backends_.chain_name, target, text));
    auto start = [this, text, target, key](CallObserver obs) {
        // Only complete answers are kept; errors are asked again next time.
        obs.done = [this, key, done = std::move(obs.done)](CallResult r) {
            if (r.code == 200 && !r.truncated)
                shared_->set(key, r.text, config_.cache_ttl);
            done(std::move(r));
        };
        return backends_.translator->translate(text, target, std::move(obs));
    };
    auto lookup = std::make_shared<SharedLookup>(*loop_, std::move(observer), std::move(start));
    lookup->begin(*shared_, std::move(key), config_.timing.shared_lookup,
                  [this](bool hit) { ++(hit ? shared_hits_ : shared_misses_); });
    return lookup;
}

std::optional<Reply> Service::admit(Route route, const RequestHead &head, std::string *user)
{
    if (route == Route::Healthz)
        return healthz();
    if (route == Route::NotFound)
        return Reply::error(404, "not found");
    auto who = identify(head);
    if (!who) {
        Reply r = Reply::error(401, "missing or wrong service token");
        r.www_authenticate = true;
        return r;
    }
    *user = std::move(*who);
    // With both kinds of token, /metrics is the operator's (the shared token):
    // users need not see each other's names.
    if (route == Route::Metrics && *user != "-" && !config_.service_token.empty()) {
        Reply r = Reply::error(401, "missing or wrong service token");
        r.www_authenticate = true;
        return r;
    }
    if (route == Route::Metrics)
        return metrics();
    return std::nullopt;
}

// Open to anyone who can reach the gateway: names and states only.
Reply Service::healthz() const
{
    json j{{"code", 200}, {"msg", "ok"}, {"version", ONDREL_VERSION}};
    j.update(health_.to_json());
    Reply r;
    r.body = dump_json(j);
    return r;
}

Reply Service::metrics() const
{
    Reply r;
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    std::optional<Metrics::CacheFigures> figures;
    if (cache_) {
        const TranslationCache::Stats s = cache_->stats();
        figures = Metrics::CacheFigures{s.hits, s.misses, s.bytes, s.entries};
    } else if (shared_) {
        // Bytes and entries are Redis' own to tell.
        figures = Metrics::CacheFigures{shared_hits_.load(), shared_misses_.load(), 0, 0};
    }
    r.body = metrics_.render(in_flight_(), figures);
    return r;
}

std::variant<Reply, std::shared_ptr<CallHandle>> Service::serve(Route route, const std::string &user,
                                                                const std::string &body, CallObserver observer)
{
    json request;
    Reply bad;
    if (!parse_object(body, &request, &bad))
        return bad;
    return route == Route::Translate ? translate(user, request, std::move(observer))
                                     : improve(user, request, std::move(observer));
}

std::variant<Reply, std::shared_ptr<CallHandle>> Service::translate(const std::string &user, const json &request,
                                                                    CallObserver observer)
{
    Reply bad;
    const std::string *text = string_field(request, "content", &bad);
    if (!text)
        return bad;
    const std::string *target = string_field(request, "target", &bad);
    if (!target)
        return bad;
    if (*target != "zh-cn" && *target != "en")
        return Reply::error(400, "member \"target\" must be \"zh-cn\" or \"en\"");
    if (auto refused = too_long(*text, "content", config_.max_content_chars))
        return *refused;
    if (!backends_.translator)
        return Reply::error(503, backends_.translator_missing);
    // Counted once the request is sound: what is refused above costs nothing.
    if (auto refused = over_limit(user, *text))
        return *refused;
    if (is_blank(*text)) {
        // Nothing to translate; no need to spend a back-end call (or quota) on it.
        CallResult r;
        r.text = *text;
        return answer(r, true);
    }
    if (shared_)
        return shared_lookup(*text, *target, std::move(observer));
    if (!cache_)
        return backends_.translator->translate(*text, *target, std::move(observer));
    std::string key = TranslationCache::key(backends_.chain_name, *target, *text);
    if (auto kept = cache_->get(key)) {
        CallResult r;
        r.text = std::move(*kept);
        Reply reply = answer(r, true);
        reply.vendor = "cache";
        return reply;
    }
    // Only complete answers are kept; errors are asked again next time.
    observer.done = [this, key = std::move(key), done = std::move(observer.done)](CallResult r) {
        if (r.code == 200 && !r.truncated)
            cache_->put(key, r.text);
        done(std::move(r));
    };
    return backends_.translator->translate(*text, *target, std::move(observer));
}

std::variant<Reply, std::shared_ptr<CallHandle>> Service::improve(const std::string &user, const json &request,
                                                                  CallObserver observer)
{
    Reply bad;
    const std::string *question = string_field(request, "question", &bad);
    if (!question)
        return bad;
    if (auto refused = too_long(*question, "question", config_.max_question_chars))
        return *refused;
    if (!backends_.chat)
        return Reply::error(503, backends_.chat_missing);
    if (auto refused = over_limit(user, *question))
        return *refused;
    CallLimits limits;
    limits.idle = config_.timing.chat_idle;
    limits.deadline = Clock::now() + config_.timing.call_cap;
    observer.done = [this, started = Clock::now(), done = std::move(observer.done)](CallResult r) {
        if (r.code != 499) { // a call the app gave up says nothing about the model
            metrics_.backend_call("chat", Clock::now() - started, r.code == 200);
            health_.chat_call(r.code, r.reason);
        }
        done(std::move(r));
    };
    return backends_.chat->complete("", *question, limits, std::move(observer));
}

Reply Service::reply_for(const CallResult &r, Route route)
{
    return answer(r, route == Route::Translate);
}

void Service::finished(Route route, const std::string &user, int code)
{
    metrics_.request_done(route_label(route), code);
    if (!user.empty() && (route == Route::Translate || route == Route::Gpt))
        metrics_.user_request(user, code);
}

void Service::attempted(const std::string &vendor, const CallResult &r, std::chrono::duration<double> took)
{
    metrics_.backend_call(vendor, took, r.code == 200);
    health_.translator_call(vendor, r.code, r.reason);
}

void Service::fell_back(const std::string &from)
{
    metrics_.fallback(from);
}

void Service::probed(const std::string &vendor, ProbeResult r)
{
    health_.translator_probe(vendor, r);
}

} // namespace ondrel::gw
