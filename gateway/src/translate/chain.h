#pragma once
// A chain of vendors (ONDREL_TRANSLATOR=baidu,llm): the next one is tried
// only when the one before gave no answer of its own — not configured,
// unreachable, rate-limited or out of quota, or a server error. A vendor that
// failed so several times in a row is skipped for a while (a small circuit
// breaker), unless every vendor in the chain is being skipped.

#include "translate/translator.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

// Taken from Timing (breaker_failures, breaker_cooldown), where the shipped values live.
struct BreakerSettings
{
    unsigned failures;                      // in a row, to open
    std::chrono::milliseconds cooldown;     // how long an open breaker skips the vendor
    std::function<Clock::time_point()> now; // empty: the steady clock
};

// What the chain reports, for metrics and /healthz. Called on the event
// loop's thread (calls) or the probing thread (probes).
class ChainEvents
{
public:
    virtual ~ChainEvents() = default;
    // One vendor's call ended; cancelled calls are not reported.
    virtual void attempted(const std::string &vendor, const CallResult &r, std::chrono::duration<double> took) = 0;
    // A failed vendor handed the text to the next one.
    virtual void fell_back(const std::string &from) = 0;
    virtual void probed(const std::string &vendor, ProbeResult r) = 0;
};

class ChainTranslator : public Translator
{
public:
    struct Link
    {
        std::string name;                       // "baidu", for the log line
        std::unique_ptr<Translator> translator; // null: not configured
        std::string missing;                    // why not, for the 503
    };

    // events may be null.
    ChainTranslator(std::vector<Link> links, BreakerSettings breaker, ChainEvents *events = nullptr);

    std::shared_ptr<CallHandle> translate(const TranslateRequest &request, CallObserver observer) override;
    // Reachable when any vendor of the chain is.
    ProbeResult probe(const Log &log, Clock::time_point deadline) override;

    // Whether a failed result lets the next vendor try.
    static bool worth_falling_back(const CallResult &r);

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
