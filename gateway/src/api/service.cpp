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

// The app's requests hold a few members; this leaves room for a client's
// extras while a 1 MiB body of empty lists cannot cost tens of MiB parsed.
constexpr size_t kMaxRequestItems = 1000;

// The JSON object of a POST body, or the 400 reply saying what is wrong.
bool parse_object(const std::string &body, json *out, Reply *bad)
{
    *out = parse_json(body, kMaxJsonDepth, kMaxRequestItems);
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
    if (r.code != 200) {
        Reply reply = Reply::error(r.code, r.message);
        reply.retry_after = r.retry_after;
        return reply;
    }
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

// A call that waits for Redis before it starts, or answers without starting:
// a user's counts, then the shared cache. Every step runs on the loop's
// thread, like any call's; the first of Redis' answer and the time bound
// decides, so a slow or silent Redis never holds a request up for long.
class Deferred : public CallHandle, public std::enable_shared_from_this<Deferred>
{
public:
    // Starts what comes next; null when it answered through the observer itself.
    using Start = std::function<std::shared_ptr<CallHandle>(CallObserver)>;
    using Step = std::function<void(Deferred &)>;

    Deferred(EventLoop &loop, CallObserver observer, Start start)
        : loop_(loop),
          observer_(std::move(observer)),
          start_(std::move(start))
    {}

    // Runs on_timeout after `bound`, unless a step decided first.
    void bound(std::chrono::milliseconds bound, Step on_timeout)
    {
        std::weak_ptr<Deferred> weak = weak_from_this();
        const EventLoop::Id timer = loop_.at(Clock::now() + bound, [weak, on_timeout = std::move(on_timeout)] {
            if (auto self = weak.lock())
                on_timeout(*self);
        });
        std::lock_guard<std::mutex> lock(mutex_);
        timer_ = timer;
    }

    // Runs a step on the loop's thread; held strongly, as Redis will answer.
    void post(Step step)
    {
        loop_.at(Clock::now(), [self = shared_from_this(), step = std::move(step)] { step(*self); });
    }

    bool decided()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return decided_;
    }

    // Answers with r; false when something else decided first.
    bool finish(CallResult r)
    {
        if (!decide())
            return false;
        observer_.done(std::move(r));
        return true;
    }

    // Starts what comes next; false when something else decided first.
    bool proceed()
    {
        if (!decide())
            return false;
        auto inner = start_(std::move(observer_));
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inner_ = inner;
            cancelled = cancelled_;
        }
        if (cancelled && inner)
            inner->cancel();
        return true;
    }

    void cancel() override
    {
        std::shared_ptr<CallHandle> inner;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
            inner = inner_;
            if (!decided_) {
                decided_ = true;
                // Never from here: the caller holds its exchange's lock.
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

    EventLoop &loop_;
    CallObserver observer_;
    Start start_;
    std::mutex mutex_;
    EventLoop::Id timer_ = 0;
    bool decided_ = false, cancelled_ = false;
    std::shared_ptr<CallHandle> inner_;
};

// A user's two counters in one step, so instances racing on them agree:
// refuses (1: requests, 2: characters) without counting, or counts both and
// gives each key its window's end as expiry. Answers {verdict, requests, chars}.
constexpr const char *kLimitScript = R"(
local requests = tonumber(redis.call('GET', KEYS[1]) or '0')
local chars = tonumber(redis.call('GET', KEYS[2]) or '0')
local rpm, daily, add = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
if rpm > 0 and requests >= rpm then return {1, requests, chars} end
if daily > 0 and chars + add > daily then return {2, requests, chars} end
redis.call('INCR', KEYS[1])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
redis.call('INCRBY', KEYS[2], add)
redis.call('PEXPIRE', KEYS[2], ARGV[5])
return {0, requests + 1, chars + add}
)";

// A user's two counts as the script above keeps them, read without counting.
constexpr const char *kUsageScript = R"(
return {tonumber(redis.call('GET', KEYS[1]) or '0'), tonumber(redis.call('GET', KEYS[2]) or '0')}
)";

// The Redis keys of a user's counts in these windows.
std::vector<std::string> count_keys(const std::string &user, const UserLimits::Windows &w)
{
    return {"ondrel:rpm:" + user + ":" + std::to_string(w.minute),
            "ondrel:chars:" + user + ":" + std::to_string(w.day)};
}

CallResult refusal(const LimitRefusal &refused)
{
    CallResult r = CallResult::failure(429, refused.message);
    r.retry_after = refused.retry_after;
    return r;
}

} // namespace

Service::Service(const Config &config, std::function<size_t()> in_flight)
    : config_(config),
      in_flight_(std::move(in_flight)),
      wall_clock_(config.wall_clock),
      limits_(LimitSettings{config.user_rpm, config.user_daily_chars, config.timing.rate_window}, config.wall_clock)
{
    if (!wall_clock_)
        wall_clock_ = [] { return std::chrono::system_clock::now(); };
}

bool Service::reload_keys(std::string *why, std::string *warning)
{
    auto keys = ClientKeys::read(config_.client_keys_file, why);
    if (!keys)
        return false;
    if (warning)
        *warning = keys->warning();
    metrics_.add_users(keys->names());
    std::vector<Metrics::Key> named;
    for (const ClientKey &k : keys->keys()) {
        named.push_back({k.user, k.id, std::nullopt});
        if (k.last_day)
            named.back().ends_at = (*k.last_day + 1) * 86400;
    }
    metrics_.set_keys(named);
    auto shared = std::make_shared<const ClientKeys>(std::move(*keys));
    std::lock_guard<std::mutex> lock(keys_mutex_);
    keys_ = std::move(shared);
    return true;
}

bool Service::reload_glossary(std::string *why)
{
    if (config_.glossary_file.empty() && config_.glossary_dir.empty())
        return true;
    std::vector<std::string> users;
    {
        std::lock_guard<std::mutex> lock(keys_mutex_);
        if (keys_)
            users = keys_->names();
    }
    auto book = GlossaryBook::load(config_.glossary_file, config_.glossary_dir, users, why);
    if (!book)
        return false;
    auto shared = std::make_shared<const GlossaryBook>(std::move(*book));
    std::lock_guard<std::mutex> lock(keys_mutex_);
    glossaries_ = std::move(shared);
    return true;
}

std::string Service::glossary_summary() const
{
    std::shared_ptr<const GlossaryBook> book;
    {
        std::lock_guard<std::mutex> lock(keys_mutex_);
        book = glossaries_;
    }
    if (!book)
        return std::string();
    std::string s = "glossary: " + std::to_string(book->team_entries()) + " entries";
    if (!config_.glossary_dir.empty())
        s += " (" + std::to_string(book->user_glossaries()) + " users' own)";
    return s;
}

std::shared_ptr<const Glossary> Service::glossary_for(const std::string &user) const
{
    std::lock_guard<std::mutex> lock(keys_mutex_);
    return glossaries_ ? glossaries_->for_user(user) : nullptr;
}

std::string Service::cache_key(const std::string &target, const std::string &text,
                               const std::shared_ptr<const Glossary> &glossary) const
{
    std::string scope = backends_.chain_name;
    if (backends_.chat)
        scope += "/" + backends_.chat->model();
    if (glossary)
        scope += "#" + glossary->version();
    return TranslationCache::key(scope, target, text);
}

size_t Service::user_count() const
{
    std::lock_guard<std::mutex> lock(keys_mutex_);
    return keys_ ? keys_->size() : 0;
}

std::optional<Service::Identity> Service::identify(const RequestHead &head) const
{
    const Identity shared{Caller{"-", ""}, false};
    if (config_.client_keys_file.empty()) {
        if (!bearer_token_matches(head.authorization, head.authorization_size, config_.service_token))
            return std::nullopt;
        return shared;
    }
    const auto token = bearer_token(head.authorization, head.authorization_size);
    if (!token)
        return std::nullopt;
    if (!config_.service_token.empty() && constant_time_equal(*token, config_.service_token))
        return shared;
    std::shared_ptr<const ClientKeys> keys;
    {
        std::lock_guard<std::mutex> lock(keys_mutex_);
        keys = keys_;
    }
    if (!keys)
        return std::nullopt;
    const auto key = keys->find(std::string(*token));
    if (!key)
        return std::nullopt;
    return Identity{Caller{key->user, key->id}, key->expired(wall_clock_())};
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
    if (backends_.translator)
        cache_ = backends_.cache;
}

void Service::set_shared_cache(RedisStore *store, EventLoop *loop)
{
    shared_ = store;
    loop_ = loop;
    if (shared_)
        cache_.reset();
}

std::shared_ptr<CallHandle> Service::shared_lookup(const TranslateRequest &request, CallObserver observer)
{
    std::string key = shared_key(cache_key(request.target, request.content, request.glossary));
    auto start = [this, request, key](CallObserver obs) {
        obs = keeping_complete(std::move(obs),
                               [this, key](const std::string &text) { shared_->set(key, text, config_.cache_ttl); });
        return backends_.translator->translate(request, std::move(obs));
    };
    auto lookup = std::make_shared<Deferred>(*loop_, std::move(observer), std::move(start));
    lookup->bound(config_.timing.shared_lookup, [this](Deferred &d) {
        if (d.proceed())
            ++shared_misses_;
    });
    shared_->get(std::move(key), [this, lookup](std::optional<std::string> text) {
        lookup->post([this, text = std::move(text)](Deferred &d) {
            if (!text) {
                if (d.proceed())
                    ++shared_misses_;
                return;
            }
            CallResult r;
            r.text = *text;
            r.vendor = "cache";
            if (d.finish(std::move(r)))
                ++shared_hits_;
        });
    });
    return lookup;
}

std::shared_ptr<CallHandle> Service::shared_limits(const std::string &user, const std::string &text,
                                                   CallObserver observer,
                                                   std::function<std::shared_ptr<CallHandle>(CallObserver)> next)
{
    const uint64_t chars = utf8_chars(text);
    auto check = std::make_shared<Deferred>(*loop_, std::move(observer), std::move(next));
    // Redis down or slow: this instance counts on its own.
    auto alone = [this, user, chars](Deferred &d) {
        if (d.decided())
            return;
        if (auto refused = limits_.take(user, chars))
            d.finish(refusal(*refused));
        else if (d.proceed())
            metrics_.user_chars(user, chars);
    };
    check->bound(config_.timing.shared_lookup, alone);
    const UserLimits::Windows w = limits_.windows();
    // A minute of slack past each window's end: the key outlives every clock
    // that may still read it.
    const auto slack = std::chrono::milliseconds(60000);
    shared_->eval(
        kLimitScript, count_keys(user, w),
        {std::to_string(limits_.settings().rpm), std::to_string(limits_.settings().daily_chars), std::to_string(chars),
         std::to_string((w.minute_left + slack).count()), std::to_string((w.day_left + slack).count())},
        [this, check, alone, user, chars, w](std::optional<std::vector<long long>> counts) {
            check->post([this, alone, user, chars, w, counts = std::move(counts)](Deferred &d) {
                if (!counts || counts->size() != 3)
                    alone(d);
                else if ((*counts)[0] == 1)
                    d.finish(refusal(limits_.over_rpm(user, w)));
                else if ((*counts)[0] == 2)
                    d.finish(refusal(limits_.over_chars(user, w, static_cast<uint64_t>((*counts)[2]), chars)));
                else if (d.proceed())
                    metrics_.user_chars(user, chars);
            });
        });
    return check;
}

std::optional<Reply> Service::admit(Route route, const RequestHead &head, Caller *caller)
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
    if (!who->caller.key.empty())
        metrics_.key_request(who->caller.user, who->caller.key);
    if (who->expired) {
        // The log names the key; the reply names nobody, as whoever holds an
        // old token need not learn whose it was.
        caller->key = who->caller.key;
        Reply r = Reply::error(401, "key expired");
        r.www_authenticate = true;
        return r;
    }
    *caller = std::move(who->caller);
    // With both kinds of token, /metrics is the operator's (the shared token):
    // users need not see each other's names.
    if (route == Route::Metrics && caller->user != "-" && !config_.service_token.empty()) {
        Reply r = Reply::error(401, "missing or wrong service token");
        r.www_authenticate = true;
        return r;
    }
    if (route == Route::Metrics)
        return metrics();
    return std::nullopt;
}

// Open to anyone who can reach the gateway: names and states only. While
// draining it is 503 whatever the back-ends' states, which a balancer's
// health check reads as "send nothing new here".
Reply Service::healthz() const
{
    const bool draining = draining_;
    json j{{"code", draining ? 503 : 200},
           {"msg", draining ? "draining" : "ok"},
           {"state", draining ? "draining" : "serving"},
           {"version", ONDREL_VERSION}};
    j.update(health_.to_json());
    Reply r;
    r.status = draining ? 503 : 200;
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
    std::map<std::string, size_t> calls;
    if (backends_.chat)
        calls["chat"] = backends_.chat->backend().in_flight();
    r.body = metrics_.render(in_flight_(), figures, calls);
    return r;
}

std::variant<Reply, std::shared_ptr<CallHandle>> Service::serve(Route route, const Caller &caller,
                                                                const std::string &body, CallObserver observer)
{
    if (route == Route::Usage)
        return usage(caller, std::move(observer));
    json request;
    Reply bad;
    if (!parse_object(body, &request, &bad))
        return bad;
    return route == Route::Translate ? translate(caller.user, request, std::move(observer))
                                     : improve(caller.user, request, std::move(observer));
}

std::variant<Reply, std::shared_ptr<CallHandle>> Service::usage(const Caller &caller, CallObserver observer)
{
    const UserLimits::Windows w = limits_.windows();
    json key = nullptr;
    if (!caller.key.empty()) {
        std::shared_ptr<const ClientKeys> keys;
        {
            std::lock_guard<std::mutex> lock(keys_mutex_);
            keys = keys_;
        }
        const auto found = keys ? keys->with_id(caller.key) : std::vector<std::pair<ClientKey, size_t>>{};
        json expires = nullptr;
        if (found.size() == 1 && found[0].first.last_day)
            expires = date_text(*found[0].first.last_day);
        key = json{{"id", caller.key}, {"expires", expires}};
    }
    auto figures = [user = caller.user, key, w, limits = limits_.settings()](uint64_t requests, uint64_t chars) {
        auto limit = [](uint64_t n) { return n ? json(n) : json(nullptr); };
        return json{{"user", user},
                    {"key", key},
                    {"requests_this_minute",
                     {{"used", requests},
                      {"limit", limit(limits.rpm)},
                      {"frees_in_seconds", seconds_until(w.minute_left).count()}}},
                    {"characters_today",
                     {{"used", chars},
                      {"limit", limit(limits.daily_chars)},
                      {"frees_in_seconds", seconds_until(w.day_left).count()}}}};
    };
    auto here = [this, user = caller.user, w, figures] {
        const auto [requests, chars] = limits_.counted(user, w);
        return figures(requests, chars);
    };
    // Counted in Redis only when there are limits to hold across instances.
    if (!shared_ || !limits_.any())
        return Reply::ok(here());

    auto answer_with = [](const json &usage) {
        CallResult r;
        r.text = dump_json(usage);
        return r;
    };
    auto read = std::make_shared<Deferred>(*loop_, std::move(observer), nullptr);
    read->bound(config_.timing.shared_lookup, [here, answer_with](Deferred &d) { d.finish(answer_with(here())); });
    shared_->eval(kUsageScript, count_keys(caller.user, w), {},
                  [read, here, figures, answer_with](std::optional<std::vector<long long>> counts) {
                      read->post([here, figures, answer_with, counts = std::move(counts)](Deferred &d) {
                          if (counts && counts->size() == 2 && (*counts)[0] >= 0 && (*counts)[1] >= 0)
                              d.finish(answer_with(
                                  figures(static_cast<uint64_t>((*counts)[0]), static_cast<uint64_t>((*counts)[1]))));
                          else
                              d.finish(answer_with(here()));
                      });
                  });
    return read;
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
    TranslateRequest job{*text, *target, glossary_for(user), user};
    observer.done = [this, done = std::move(observer.done)](CallResult r) {
        if (r.pieces > 0)
            metrics_.pieces(r.pieces, r.pieces_cached);
        done(std::move(r));
    };
    // Counted once the request is sound: what is refused above costs nothing.
    if (shared_ && limits_.any()) {
        auto next = [this, job](CallObserver obs) -> std::shared_ptr<CallHandle> {
            if (is_blank(job.content)) {
                CallResult r;
                r.text = job.content;
                obs.done(std::move(r));
                return nullptr;
            }
            return shared_lookup(job, std::move(obs));
        };
        return shared_limits(user, *text, std::move(observer), std::move(next));
    }
    if (auto refused = over_limit(user, *text))
        return *refused;
    if (is_blank(*text)) {
        // Nothing to translate; no need to spend a back-end call (or quota) on it.
        CallResult r;
        r.text = *text;
        return answer(r, true);
    }
    if (shared_)
        return shared_lookup(job, std::move(observer));
    if (!cache_)
        return backends_.translator->translate(job, std::move(observer));
    std::string key = cache_key(job.target, job.content, job.glossary);
    if (auto kept = cache_->get(key)) {
        CallResult r;
        r.text = std::move(*kept);
        Reply reply = answer(r, true);
        reply.vendor = "cache";
        return reply;
    }
    observer = keeping_complete(std::move(observer),
                                [this, key = std::move(key)](const std::string &text) { cache_->put(key, text); });
    return backends_.translator->translate(job, std::move(observer));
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
    auto ask = [this, question = *question](CallObserver obs) {
        CallLimits limits;
        limits.idle = config_.timing.chat_idle;
        limits.first_byte = config_.timing.first_byte;
        limits.keepalive = config_.timing.keepalive_interval;
        limits.deadline = Clock::now() + config_.timing.call_cap;
        obs.done = [this, started = Clock::now(), done = std::move(obs.done)](CallResult r) {
            if (r.code != 499) { // a call the app gave up says nothing about the model
                metrics_.backend_call("chat", Clock::now() - started, r.code == 200);
                health_.chat_call(r.code, r.reason);
            }
            done(std::move(r));
        };
        return backends_.chat->complete("", question, limits, std::move(obs));
    };
    if (shared_ && limits_.any())
        return shared_limits(user, *question, std::move(observer), std::move(ask));
    if (auto refused = over_limit(user, *question))
        return *refused;
    return ask(std::move(observer));
}

Reply Service::reply_for(const CallResult &r, Route route)
{
    if (route == Route::Usage && r.code == 200)
        return Reply::ok(json::parse(r.text)); // our own JSON, made in usage()
    return answer(r, route == Route::Translate);
}

void Service::finished(Route route, const Caller &caller, int code)
{
    metrics_.request_done(route_label(route), code);
    if (!caller.user.empty() && (route == Route::Translate || route == Route::Gpt))
        metrics_.user_request(caller.user, code);
}

void Service::queue_waited(const std::string &user, std::chrono::duration<double> waited)
{
    // Users are named only when the keys file names them; the shared token is one series.
    metrics_.queue_wait(config_.client_keys_file.empty() ? std::string() : user, waited);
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
