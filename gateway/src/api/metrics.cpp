/*
 * Collects counters and latency histograms in maps guarded by one mutex, and writes them out as
 * Prometheus text on request. Each recording method takes the lock, changes its own entries and
 * returns, while render() holds the lock for the whole text so that the figures belong to one
 * moment. Values that live elsewhere, such as requests in flight and cache figures, are passed in
 * by the caller. Totals only grow; the key expiry gauges are replaced as a set.
 */
#include "api/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ondrel::gw {

namespace {

// Shortest text that reads back as the same double, without an exponent
// where one is not needed ("0.005", "2.5", "300").
std::string number(double v)
{
    // Keeps the first exact spelling that has an exponent while longer precisions are tried for a
    // plain one. For 300, precisions 1 and 2 both give "3e+02", which is kept, and precision 3
    // gives "300", which is returned.
    std::string fallback;
    // Seventeen significant digits are enough to read any finite double back unchanged, so the
    // loop needs no higher precision.
    for (int precision = 1; precision <= 17; ++precision) {
        char text[40];
        std::snprintf(text, sizeof text, "%.*g", precision, v);
        // A spelling that reads back as another value is too short: 2.5 at one digit loses its
        // fraction and is skipped, and two digits give "2.5".
        if (std::strtod(text, nullptr) != v)
            continue;
        if (!std::strchr(text, 'e'))
            return text;
        if (fallback.empty())
            fallback = text;
    }
    // Very small or large values have an exponent at every precision tried, so 1e-7 comes out as
    // "1e-07". The to_string branch serves NaN, which compares unequal to itself and so leaves the
    // loop without a match.
    return fallback.empty() ? std::to_string(v) : fallback;
}

void family(std::string &out, const char *name, const char *type, const char *help)
{
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

} // namespace

std::string prometheus_label(const std::string &value)
{
    // Works on one input character at a time, so the backslashes it adds are not escaped again.
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The bounds must stay in ascending order: observe() stops at the first one that fits and
// histogram() adds them up from the smallest. Their positions are also the indexes into each
// Latency's counts.
const std::vector<double> &Metrics::buckets()
{
    // From a cached or local engine (milliseconds) to a long model answer (minutes).
    static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
    return b;
}

Metrics::Metrics() = default;

void Metrics::request_done(const std::string &path, int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[{path, code}];
}

void Metrics::Latency::observe(double seconds)
{
    // The counts get their size at the first observation. histogram() indexes them without a
    // check, so an entry placed in a latency map has to be observed under the same lock, as
    // backend_call() and queue_wait() do.
    if (counts.empty())
        counts.assign(buckets().size(), 0);
    // Only the first fitting bucket is raised: 0.3 s lands in the one for 0.5. A call of 400 s
    // fits none and is held in count and sum alone.
    for (size_t i = 0; i < buckets().size(); ++i)
        if (seconds <= buckets()[i]) {
            ++counts[i];
            break;
        }
    ++count;
    sum += seconds;
}

void Metrics::histogram(std::string &out, const char *name, const std::string &labels, const Latency &l)
{
    // Left open after the quote of the le label, so that each bucket line only adds its bound and
    // closes the label set.
    const std::string base = std::string(name) + "_bucket{" + (labels.empty() ? "" : labels + ",") + "le=\"";
    const std::string own = labels.empty() ? std::string(" ") : "{" + labels + "} ";
    // The text format wants each bucket to include the smaller ones, so stored counts of 1, 2 and
    // 0 are written as 1, 3 and 3.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets().size(); ++i) {
        cumulative += l.counts[i];
        out += base + number(buckets()[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    // Written from the total count, which brings in observations above the largest bound.
    out += base + "+Inf\"} " + std::to_string(l.count) + "\n";
    out += std::string(name) + "_sum" + own + number(l.sum) + "\n";
    out += std::string(name) + "_count" + own + std::to_string(l.count) + "\n";
}

void Metrics::backend_call(const std::string &engine, std::chrono::duration<double> took, bool ok)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The first call of an engine creates its entry here; its errors are kept beside its
    // latencies, so both families list the same engines.
    Latency &l = latency_[engine];
    l.observe(took.count());
    if (!ok)
        ++l.errors;
}

void Metrics::queue_wait(const std::string &user, std::chrono::duration<double> waited)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Latency &l = queue_waits_[user];
    l.observe(waited.count());
}

void Metrics::fallback(const std::string &from)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++fallbacks_[from];
}

void Metrics::pieces(size_t pieces, size_t cached)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++split_requests_;
    pieces_ += pieces;
    pieces_cached_ += cached;
}

void Metrics::add_users(const std::vector<std::string> &names)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace() leaves an existing total alone, so reading the names again does not reset it, and
    // a new name shows up at 0 before its first request.
    for (const std::string &name : names)
        user_chars_.emplace(name, 0);
}

void Metrics::user_request(const std::string &user, int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++user_requests_[{user, code}];
}

void Metrics::user_chars(const std::string &user, uint64_t chars)
{
    std::lock_guard<std::mutex> lock(mutex_);
    user_chars_[user] += chars;
}

void Metrics::set_keys(const std::vector<Key> &keys)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before refilling, so a key that was removed, or lost its expiry date, also loses its
    // gauge. The request totals below are only added to, which keeps those counters from falling.
    key_ends_.clear();
    for (const Key &k : keys) {
        key_requests_.emplace(std::make_pair(k.user, k.id), 0);
        if (k.ends_at)
            key_ends_[{k.user, k.id}] = *k.ends_at;
    }
}

void Metrics::key_request(const std::string &user, const std::string &id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++key_requests_[{user, id}];
}

std::string Metrics::render(size_t in_flight, const std::optional<CacheFigures> &cache,
                            const std::map<std::string, size_t> &calls) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    family(out, "ondrel_requests_total", "counter", "Requests answered, by path and HTTP status (none: no reply).");
    // Code 0 stands for no reply and is written as "none"; the maps are ordered, so series come
    // out in the same order at each scrape.
    for (const auto &[key, n] : requests_)
        out += "ondrel_requests_total{path=\"" + prometheus_label(key.first) + "\",code=\""
            + (key.second ? std::to_string(key.second) : std::string("none")) + "\"} " + std::to_string(n) + "\n";

    family(out, "ondrel_requests_in_flight", "gauge", "Requests being served.");
    out += "ondrel_requests_in_flight " + std::to_string(in_flight) + "\n";

    family(out, "ondrel_backend_latency_seconds", "histogram", "Back-end call duration, by engine.");
    for (const auto &[engine, l] : latency_)
        histogram(out, "ondrel_backend_latency_seconds", "engine=\"" + prometheus_label(engine) + "\"", l);

    family(out, "ondrel_queue_wait_seconds", "histogram",
           "Time chat calls waited for the gateway-wide bound (ONDREL_LLM_MAX_CALLS), by user when keys are in use.");
    for (const auto &[user, l] : queue_waits_)
        histogram(out, "ondrel_queue_wait_seconds", user.empty() ? "" : "user=\"" + prometheus_label(user) + "\"", l);

    family(out, "ondrel_backend_errors_total", "counter", "Back-end calls that ended without a translation or answer.");
    for (const auto &[engine, l] : latency_)
        out += "ondrel_backend_errors_total{engine=\"" + prometheus_label(engine) + "\"} " + std::to_string(l.errors)
            + "\n";

    family(out, "ondrel_fallbacks_total", "counter",
           "Translations handed to the next engine of the chain, by the engine that failed.");
    for (const auto &[from, n] : fallbacks_)
        out += "ondrel_fallbacks_total{from=\"" + prometheus_label(from) + "\"} " + std::to_string(n) + "\n";

    family(out, "ondrel_backend_calls_in_flight", "gauge", "Calls under way to a back-end, by engine.");
    for (const auto &[engine, n] : calls)
        out += "ondrel_backend_calls_in_flight{engine=\"" + prometheus_label(engine) + "\"} " + std::to_string(n)
            + "\n";

    // Pieces per request: ondrel_translation_pieces_total / ondrel_translation_split_requests_total.
    family(out, "ondrel_translation_split_requests_total", "counter",
           "Translations through the chat model sent in pieces.");
    out += "ondrel_translation_split_requests_total " + std::to_string(split_requests_) + "\n";
    family(out, "ondrel_translation_pieces_total", "counter", "Pieces of those translations.");
    out += "ondrel_translation_pieces_total " + std::to_string(pieces_) + "\n";
    family(out, "ondrel_translation_piece_cache_hits_total", "counter",
           "Pieces answered from the cache without a back-end call.");
    out += "ondrel_translation_piece_cache_hits_total " + std::to_string(pieces_cached_) + "\n";

    // Left out entirely while no user has been named or counted.
    if (!user_requests_.empty() || !user_chars_.empty()) {
        family(out, "ondrel_user_requests_total", "counter",
               "Translation and improvement requests by user and HTTP status (none: no reply).");
        for (const auto &[key, n] : user_requests_)
            out += "ondrel_user_requests_total{user=\"" + prometheus_label(key.first) + "\",code=\""
                + (key.second ? std::to_string(key.second) : std::string("none")) + "\"} " + std::to_string(n) + "\n";
        family(out, "ondrel_user_characters_total", "counter",
               "Characters of content accepted, by user (what ONDREL_USER_DAILY_CHARS counts).");
        for (const auto &[user, n] : user_chars_)
            out += "ondrel_user_characters_total{user=\"" + prometheus_label(user) + "\"} " + std::to_string(n) + "\n";
    }

    // Testing the request totals covers the expiry gauges too, since set_keys() enters each key
    // there before it records an end time.
    if (!key_requests_.empty()) {
        auto label = [](const std::pair<std::string, std::string> &key) {
            return "{user=\"" + prometheus_label(key.first) + "\",key=\"" + prometheus_label(key.second) + "\"}";
        };
        family(out, "ondrel_client_key_requests_total", "counter",
               "Requests that came with each key of the keys file, refused ones included, by user and key id.");
        for (const auto &[key, n] : key_requests_)
            out += "ondrel_client_key_requests_total" + label(key) + " " + std::to_string(n) + "\n";
        family(out, "ondrel_client_key_expiry_timestamp_seconds", "gauge",
               "When each key with an expiry date stops working (the end of its last UTC day), in Unix time.");
        for (const auto &[key, at] : key_ends_)
            out += "ondrel_client_key_expiry_timestamp_seconds" + label(key) + " " + std::to_string(at) + "\n";
    }

    // With no figures the four cache families are omitted, so a disabled cache is not mistaken for
    // one with no hits.
    if (cache) {
        family(out, "ondrel_cache_hits_total", "counter", "Translations answered from the cache.");
        out += "ondrel_cache_hits_total " + std::to_string(cache->hits) + "\n";
        family(out, "ondrel_cache_misses_total", "counter", "Translations not found in the cache.");
        out += "ondrel_cache_misses_total " + std::to_string(cache->misses) + "\n";
        family(out, "ondrel_cache_bytes", "gauge", "Bytes held by the translation cache.");
        out += "ondrel_cache_bytes " + std::to_string(cache->bytes) + "\n";
        family(out, "ondrel_cache_entries", "gauge", "Translations held by the cache.");
        out += "ondrel_cache_entries " + std::to_string(cache->entries) + "\n";
    }
    return out;
}

} // namespace ondrel::gw
