/*
 * Applies per-user request and character limits, either in this process or through scripts run in
 * Redis. The shared path wraps the wait in a Deferred with two ways to an answer, the script's
 * counts or a time bound that falls back to the local counter, and the first to decide wins. Usage
 * figures follow the same pattern but only read. The store and loop have to be set before the
 * shared paths are used, since both are dereferenced there without a check.
 */
#include "api/limit_check.h"

#include "common/json.h"
#include "common/text.h"

namespace ondrel::gw {

using nlohmann::json;

namespace {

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
    // The window's number is part of the key, so a new minute or day starts on an unused key at
    // zero and nothing has to be reset: minute 101 of user u1 counts under "ondrel:rpm:u1:101",
    // the next under "ondrel:rpm:u1:102".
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

LimitCheck::LimitCheck(const Config &config, Metrics &metrics)
    : config_(config),
      metrics_(metrics),
      limits_(LimitSettings{config.user_rpm, config.user_daily_chars, config.timing.rate_window}, config.wall_clock)
{}

void LimitCheck::set_shared(RedisStore *store, EventLoop *loop)
{
    store_ = store;
    loop_ = loop;
}

std::optional<Reply> LimitCheck::take(const std::string &user, const std::string &text)
{
    const uint64_t chars = utf8_chars(text);
    if (auto refused = limits_.take(user, chars)) {
        Reply r = Reply::error(429, refused->message);
        r.retry_after = refused->retry_after;
        return r;
    }
    // Reached only when the limits let the request in, so refused text does not show in the
    // accepted characters.
    metrics_.user_chars(user, chars);
    return std::nullopt;
}

std::shared_ptr<CallHandle> LimitCheck::take_shared(const std::string &user, const std::string &text,
                                                    CallObserver observer, Deferred::Start next)
{
    const uint64_t chars = utf8_chars(text);
    auto check = std::make_shared<Deferred>(*loop_, std::move(observer), std::move(next));
    // Redis down or slow: this instance counts on its own.
    auto alone = [this, user, chars](Deferred &d) {
        // This also runs from the Redis answer below. If the time bound has already decided, going
        // on would count the same request locally a second time.
        if (d.decided())
            return;
        if (auto refused = limits_.take(user, chars))
            d.finish(refusal(*refused));
        else if (d.proceed())
            metrics_.user_chars(user, chars);
    };
    check->bound(config_.timing.shared_lookup, alone);
    // Taken once and captured, so keys, expiries and the refusal speak of the same minute and day
    // even if Redis answers after the minute has turned.
    const UserLimits::Windows w = limits_.windows();
    // A minute of slack past each window's end: the key outlives every clock
    // that may still read it.
    const auto slack = std::chrono::milliseconds(60000);
    // The arguments must keep the order of ARGV[1] to ARGV[5]. With a daily limit of 1000 and 900
    // characters used, 100 more pass because 1000 is not over the limit, while 200 more return {2,
    // requests, 900} and leave both counters alone. With 20 seconds left in the minute, the first
    // expiry is 80000 ms.
    store_->eval(kLimitScript, count_keys(user, w),
                 {std::to_string(limits_.settings().rpm), std::to_string(limits_.settings().daily_chars),
                  std::to_string(chars), std::to_string((w.minute_left + slack).count()),
                  std::to_string((w.day_left + slack).count())},
                 [this, check, alone, user, chars, w](std::optional<std::vector<long long>> counts) {
                     // The callback holds the Deferred, which keeps it alive until Redis answers,
                     // and only hands the counts over; the decision itself is taken in the posted
                     // step.
                     check->post([this, alone, user, chars, w, counts = std::move(counts)](Deferred &d) {
                         // No answer, or one without exactly three numbers, is treated like a slow
                         // Redis and counted locally.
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

std::variant<Reply, std::shared_ptr<CallHandle>> LimitCheck::usage(const std::string &user, json key,
                                                                   CallObserver observer)
{
    const UserLimits::Windows w = limits_.windows();
    // Captures copies because it may run after usage() has returned. A limit of 0 means no limit
    // and is shown as null, not as a bound of zero.
    auto figures = [user, key = std::move(key), w, limits = limits_.settings()](uint64_t requests, uint64_t chars) {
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
    auto here = [this, user, w, figures] {
        const auto [requests, chars] = limits_.counted(user, w);
        return figures(requests, chars);
    };
    // Counted in Redis only when there are limits to hold across instances.
    if (!shared())
        return Reply::ok(here());

    // A Deferred can only deliver a CallResult, so the figures travel as JSON text and are parsed
    // again when the reply is made.
    auto answer_with = [](const json &usage) {
        CallResult r;
        r.text = dump_json(usage);
        return r;
    };
    // The start function may be null here because each step ends in finish() and none calls
    // proceed().
    auto read = std::make_shared<Deferred>(*loop_, std::move(observer), nullptr);
    read->bound(config_.timing.shared_lookup, [here, answer_with](Deferred &d) { d.finish(answer_with(here())); });
    store_->eval(kUsageScript, count_keys(user, w), {},
                 [read, here, figures, answer_with](std::optional<std::vector<long long>> counts) {
                     read->post([here, figures, answer_with, counts = std::move(counts)](Deferred &d) {
                         // Negative counts are turned away before the cast to an unsigned type,
                         // where -1 would become an enormous figure; local counts are given
                         // instead.
                         if (counts && counts->size() == 2 && (*counts)[0] >= 0 && (*counts)[1] >= 0)
                             d.finish(answer_with(
                                 figures(static_cast<uint64_t>((*counts)[0]), static_cast<uint64_t>((*counts)[1]))));
                         else
                             d.finish(answer_with(here()));
                     });
                 });
    return read;
}

} // namespace ondrel::gw
