#pragma once
// A chain of translators (ONDREL_TRANSLATOR=baidu,llm): the next one is tried
// only when the one before gave no answer of its own — not configured,
// unreachable, rate-limited or out of quota, or a server error. An engine that
// failed so several times in a row is skipped for a while (a small circuit
// breaker), unless every engine in the chain is being skipped.

#include "backends.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

struct BreakerSettings
{
    unsigned failures = 3;                     // in a row, to open
    std::chrono::milliseconds cooldown{30000}; // how long an open breaker skips the engine
    std::function<Clock::time_point()> now;    // empty: the steady clock
};

// What the chain reports, for metrics and /healthz. Called on the engine
// thread (calls) or the probing thread (probes).
class ChainEvents
{
public:
    virtual ~ChainEvents() = default;
    // One engine's call ended; cancelled calls are not reported.
    virtual void attempted(const std::string &engine, const BackendResult &r, std::chrono::duration<double> took) = 0;
    // A failed engine handed the text to the next one.
    virtual void fell_back(const std::string &from) = 0;
    virtual void probed(const std::string &engine, ProbeResult r) = 0;
};

class FallbackTranslator : public Translator
{
public:
    struct Link
    {
        std::string name;                       // "baidu", for the log line
        std::unique_ptr<Translator> translator; // null: not configured
        std::string missing;                    // why not, for the 503
    };

    // events may be null.
    FallbackTranslator(std::vector<Link> links, BreakerSettings breaker, ChainEvents *events = nullptr);

    std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                          CallObserver observer) override;
    // Reachable when any engine of the chain is.
    ProbeResult probe(const Log &log, Clock::time_point deadline) override;

    // Whether a failed result lets the next engine try.
    static bool worth_falling_back(const BackendResult &r);

private:
    class Run;
    struct Health
    {
        unsigned failures = 0;
        Clock::time_point open_until{};
    };

    Clock::time_point now() const;
    std::vector<bool> allowed(); // per link, at the start of a request
    void record(size_t link, bool failed);

    std::vector<Link> links_;
    BreakerSettings breaker_;
    ChainEvents *events_;
    std::mutex mutex_;
    std::vector<Health> health_;
};

} // namespace ondrel::gw
