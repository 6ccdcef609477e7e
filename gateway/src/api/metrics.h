#pragma once
// Counters behind GET /metrics, written out in the Prometheus text format
// (version 0.0.4): requests by path and code, back-end latency per engine,
// fallbacks taken; the caller adds what it reads at scrape time (requests in
// flight, the cache's figures). Label values are fixed names, never client
// input, so a hostile client cannot grow the series without bound.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::gw {

class Metrics
{
public:
    Metrics();

    // `path` is one of the protocol's paths or "other"; code 0: no reply sent.
    void request_done(const std::string &path, int code);
    // A back-end call that ended (cancelled ones are not reported).
    void backend_call(const std::string &engine, std::chrono::duration<double> took, bool ok);
    void fallback(const std::string &from);
    // A translation sent in pieces: how many, and how many the cache answered.
    void pieces(size_t pieces, size_t cached);
    // Per user: only names from the keys file (or "-", the shared token)
    // reach these, so the series stay as many as the file's lines.
    void add_users(const std::vector<std::string> &names);
    void user_request(const std::string &user, int code);
    void user_chars(const std::string &user, uint64_t chars);
    // A chat call that got its slot of the gateway-wide bound, and how long it
    // waited; user: empty for one series without the label.
    void queue_wait(const std::string &user, std::chrono::duration<double> waited);
    // The keys file's keys, named by id (never by token), each time it is
    // read: a key's requests count on across reloads; the expiry gauges are
    // the file's as read last. ends_at: when an expiring key stops working,
    // in Unix seconds (a time_point of the system clock ends in 2262).
    struct Key
    {
        std::string user, id;
        std::optional<int64_t> ends_at;
    };
    void set_keys(const std::vector<Key> &keys);
    // A request that came with a key of the file, refused or not.
    void key_request(const std::string &user, const std::string &id);

    struct CacheFigures
    {
        uint64_t hits = 0, misses = 0, bytes = 0, entries = 0;
    };
    // in_flight: requests being served, this scrape included; no cache: off;
    // calls: transfers under way per back-end, by engine label.
    std::string render(size_t in_flight, const std::optional<CacheFigures> &cache,
                       const std::map<std::string, size_t> &calls = {}) const;

    // Upper bounds of the latency histogram, in seconds.
    static const std::vector<double> &buckets();

private:
    struct Latency
    {
        std::vector<uint64_t> counts; // per bucket, not cumulative
        uint64_t count = 0, errors = 0;
        double sum = 0;

        void observe(double seconds);
    };
    // One histogram's lines; labels: "" or "name=\"value\"".
    static void histogram(std::string &out, const char *name, const std::string &labels, const Latency &l);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, uint64_t> requests_;
    std::map<std::string, Latency> latency_;
    std::map<std::string, Latency> queue_waits_; // by user ("": unlabelled)
    std::map<std::string, uint64_t> fallbacks_;
    uint64_t split_requests_ = 0, pieces_ = 0, pieces_cached_ = 0;
    std::map<std::pair<std::string, int>, uint64_t> user_requests_;
    std::map<std::string, uint64_t> user_chars_;
    std::map<std::pair<std::string, std::string>, uint64_t> key_requests_; // by user and key id
    std::map<std::pair<std::string, std::string>, int64_t> key_ends_;      // Unix seconds
};

// A label value as the text format wants it: backslash, quote and line feed escaped.
std::string prometheus_label(const std::string &value);

} // namespace ondrel::gw
