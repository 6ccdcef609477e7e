/*
 * Routes the gateway's API requests: admit() settles who is calling and answers what needs no
 * further work, then serve() parses the body and returns either a finished reply or a handle to a
 * running call. For a running call the result reaches the observer, and reply_for() turns it into
 * a reply. Translation goes through the cache and improvement straight to the chat model, both
 * after the user's limits are checked. Keys and glossaries are immutable snapshots behind a mutex,
 * replaced whole on reload, so requests hold the lock only briefly.
 */
#include "api/service.h"

#include "api/token.h"
#include "common/json.h"
#include "common/text.h"

#include "ondrel_version.h"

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
    // Each UTF-8 character takes at least one byte, so a text whose bytes fit the bound fits in
    // characters too and need not be counted. With a bound of 5, two three-byte characters are 6
    // bytes and get counted, then pass as 2.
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
    // Translations are wrapped in an object, while an improvement is a bare JSON string.
    return Reply::ok(translation ? json{{"translatedText", text}} : json(text));
}

} // namespace

Service::Service(const Config &config, std::function<size_t()> in_flight)
    : config_(config),
      in_flight_(std::move(in_flight)),
      cache_(config),
      wall_clock_(config.wall_clock),
      limits_(config, metrics_)
{
    if (!wall_clock_)
        wall_clock_ = [] { return std::chrono::system_clock::now(); };
}

bool Service::reload_keys(std::string *why, std::string *warning)
{
    // Reading happens before anything is replaced, so a file that cannot be read leaves the
    // previous keys in force.
    auto keys = ClientKeys::read(config_.client_keys_file, why);
    if (!keys)
        return false;
    if (warning)
        *warning = keys->warning();
    metrics_.add_users(keys->names());
    std::vector<Metrics::Key> named;
    for (const ClientKey &k : keys->keys()) {
        named.push_back({k.user, k.id, std::nullopt});
        // last_day is a day number counted from the Unix epoch and is itself still valid, so the
        // end is the start of the next day: day 0 ends at second 86400.
        if (k.last_day)
            named.back().ends_at = (*k.last_day + 1) * 86400;
    }
    metrics_.set_keys(named);
    auto shared = std::make_shared<const ClientKeys>(std::move(*keys));
    std::lock_guard<std::mutex> lock(keys_mutex_);
    // Only the pointer is swapped under the lock. A request that copied the old pointer goes on
    // with the old set, which is freed when its last holder lets go.
    keys_ = std::move(shared);
    return true;
}

bool Service::reload_glossary(std::string *why)
{
    if (config_.glossary_file.empty() && config_.glossary_dir.empty())
        return true;
    // User names come from the current keys, so new keys must be loaded before the glossaries for
    // their users to be included. The names are copied out so that no request waits on the lock
    // while files are read.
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

size_t Service::user_count() const
{
    std::lock_guard<std::mutex> lock(keys_mutex_);
    return keys_ ? keys_->size() : 0;
}

std::optional<Service::Identity> Service::identify(const RequestHead &head) const
{
    // The shared token's caller has the user "-" and an empty key; the empty key is how admit()
    // and usage() tell it from a caller of the keys file.
    const Identity shared{Caller{"-", ""}, false};
    if (config_.client_keys_file.empty()) {
        if (!bearer_token_matches(head.authorization, head.authorization_size, config_.service_token))
            return std::nullopt;
        return shared;
    }
    const auto token = bearer_token(head.authorization, head.authorization_size);
    if (!token)
        return std::nullopt;
    // With a keys file the service token still works if one is set, and it is tried before the
    // file's keys.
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
    // An expired key is reported as such instead of as unknown, so that admit() can still count
    // its request and name the key to its caller.
    return Identity{Caller{key->user, key->id}, key->expired(wall_clock_())};
}

void Service::set_backends(Backends backends)
{
    // The scope below is built from the member because the parameter has been moved from. It joins
    // the chain's name and the chat model, such as "a/b", so that a change of either changes the
    // cache's scope.
    backends_ = std::move(backends);
    std::string scope = backends_.chain_name;
    if (backends_.chat)
        scope += "/" + backends_.chat->model();
    cache_.set_scope(std::move(scope));
    if (backends_.translator)
        cache_.set_local(backends_.cache);
}

void Service::set_shared_cache(RedisStore *store, EventLoop *loop)
{
    cache_.set_shared(store, loop);
    limits_.set_shared(store, loop);
}

std::optional<Reply> Service::admit(Route route, const RequestHead &head, Caller *caller)
{
    // These two routes are answered before the caller is identified, so they need no token.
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
    // Comes before the expiry test so that requests with expired keys are counted as well. The
    // shared token has no key id and is not counted here.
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
    // Read once, so the HTTP status and the fields of the body agree even if draining starts
    // meanwhile.
    const bool draining = draining_;
    json j{{"code", draining ? 503 : 200},
           {"msg", draining ? "draining" : "ok"},
           {"state", draining ? "draining" : "serving"},
           {"version", ONDREL_VERSION}};
    // Merges the back-end states in at the top level; their member names differ from the four set
    // above, so nothing is overwritten.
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
    std::map<std::string, size_t> calls;
    if (backends_.chat)
        calls["chat"] = backends_.chat->backend().in_flight();
    r.body = metrics_.render(in_flight_(), cache_.figures(), calls);
    return r;
}

std::variant<Reply, std::shared_ptr<CallHandle>> Service::serve(Route route, const Caller &caller,
                                                                const std::string &body, CallObserver observer)
{
    // Handled before parsing, because a usage request is answered from the caller alone and its
    // body is not looked at.
    if (route == Route::Usage)
        return usage(caller, std::move(observer));
    json request;
    Reply bad;
    if (!parse_object(body, &request, &bad))
        return bad;
    // Anything other than Translate is taken for an improvement here, which relies on admit()
    // having already answered the health, metrics and unknown routes.
    return route == Route::Translate ? translate(caller.user, request, std::move(observer))
                                     : improve(caller.user, request, std::move(observer));
}

std::variant<Reply, std::shared_ptr<CallHandle>> Service::usage(const Caller &caller, CallObserver observer)
{
    json key = nullptr;
    if (!caller.key.empty()) {
        std::shared_ptr<const ClientKeys> keys;
        {
            std::lock_guard<std::mutex> lock(keys_mutex_);
            keys = keys_;
        }
        // The lookup can give several keys for one id. An expiry is shown only when exactly one
        // matches, so two matches, or none after a reload, give null.
        const auto found = keys ? keys->with_id(caller.key) : std::vector<std::pair<ClientKey, size_t>>{};
        json expires = nullptr;
        if (found.size() == 1 && found[0].first.last_day)
            expires = date_text(*found[0].first.last_day);
        key = json{{"id", caller.key}, {"expires", expires}};
    }
    return limits_.usage(caller.user, std::move(key), std::move(observer));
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
    // Wrapped before the paths split, so piece counts are recorded for calls that start at once
    // and for those that first wait on Redis.
    observer.done = [this, done = std::move(observer.done)](CallResult r) {
        if (r.pieces > 0)
            metrics_.pieces(r.pieces, r.pieces_cached);
        done(std::move(r));
    };
    // Counted once the request is sound: what is refused above costs nothing.
    if (limits_.shared()) {
        // Runs later, after translate() has returned, so it carries its own copy of the job.
        // Returning null tells the Deferred that the observer already has its answer and there is
        // no call to hold.
        auto next = [this, job](CallObserver obs) -> std::shared_ptr<CallHandle> {
            if (is_blank(job.content)) {
                CallResult r;
                r.text = job.content;
                obs.done(std::move(r));
                return nullptr;
            }
            // Here on the loop's thread, no exchange's lock held: even an
            // answer kept in this process may go straight to the observer.
            auto outcome = cache_.translate(job, obs, *backends_.translator);
            // The observer was passed to the cache as a copy, which is why it can still be called
            // here with a kept result.
            if (auto *kept = std::get_if<CallResult>(&outcome)) {
                obs.done(std::move(*kept));
                return nullptr;
            }
            return std::get<std::shared_ptr<CallHandle>>(std::move(outcome));
        };
        return limits_.take_shared(user, *text, std::move(observer), std::move(next));
    }
    // Comes before the blank test, as on the shared path, so a blank text also counts: three
    // spaces use up one request and three characters.
    if (auto refused = limits_.take(user, *text))
        return *refused;
    if (is_blank(*text)) {
        // Nothing to translate; no need to spend a back-end call (or quota) on it.
        CallResult r;
        r.text = *text;
        return answer(r, true);
    }
    auto outcome = cache_.translate(job, std::move(observer), *backends_.translator);
    // A kept result is returned as the reply itself instead of through the observer; otherwise the
    // handle of the running call is passed on.
    if (auto *kept = std::get_if<CallResult>(&outcome)) {
        Reply reply = answer(*kept, true);
        reply.vendor = kept->vendor;
        return reply;
    }
    return std::get<std::shared_ptr<CallHandle>>(std::move(outcome));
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
    // Copies the question, since the parsed request is gone once serve() returns while this may
    // still be waiting for Redis.
    auto ask = [this, question = *question](CallObserver obs) {
        CallLimits limits;
        limits.idle = config_.timing.chat_idle;
        limits.first_byte = config_.timing.first_byte;
        limits.keepalive = config_.timing.keepalive_interval;
        // Worked out when the call starts, not when the request came in, so time spent waiting for
        // the shared count does not shorten the model's share.
        limits.deadline = Clock::now() + config_.timing.call_cap;
        // The old callback is moved into the new one before the assignment replaces it, so results
        // are recorded first and then passed on.
        obs.done = [this, started = Clock::now(), done = std::move(obs.done)](CallResult r) {
            if (r.code != 499) { // a call the app gave up says nothing about the model
                metrics_.backend_call("chat", Clock::now() - started, r.code == 200);
                health_.chat_call(r.code, r.reason);
            }
            done(std::move(r));
        };
        return backends_.chat->complete("", question, limits, std::move(obs));
    };
    if (limits_.shared())
        return limits_.take_shared(user, *question, std::move(observer), std::move(ask));
    if (auto refused = limits_.take(user, *question))
        return *refused;
    return ask(std::move(observer));
}

Reply Service::reply_for(const CallResult &r, Route route)
{
    // The usage text is parsed back into an object; through answer() it would arrive as one quoted
    // string. Results other than 200 still take the common path.
    if (route == Route::Usage && r.code == 200)
        return Reply::ok(json::parse(r.text)); // our own JSON, made in usage()
    return answer(r, route == Route::Translate);
}

void Service::finished(Route route, const Caller &caller, int code)
{
    metrics_.request_done(route_label(route), code);
    // The user is empty when admit() refused the caller without setting one, as it does for an
    // expired key, so such requests count by path only.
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
    // Each attempt feeds two views: the metrics add up durations and errors over time, while
    // health keeps just the latest outcome.
    metrics_.backend_call(vendor, took, r.code == 200);
    health_.translator_call(vendor, r.code, r.reason);
}

void Service::fell_back(const std::string &from)
{
    metrics_.fallback(from);
}

void Service::probed(const std::string &vendor, ProbeResult r)
{
    // Goes to health alone, so probes do not appear among the back-end latencies or errors.
    health_.translator_probe(vendor, r);
}

} // namespace ondrel::gw
