#pragma once
// What the hosted vendors (paid APIs that answer within seconds) share: a
// text over the vendor's per-request limit goes out in parts, one after
// another, spaced to the request rate of the vendor's plan; a part the vendor
// refused for a passing rate limit goes again after the wait it documents;
// and the start-up probe sends nothing, since any real request costs quota.

#include "translate/pacer.h"
#include "translate/vendor.h"

#include <memory>
#include <string>

namespace ondrel::gw {

// Which attempt at one part this is.
struct PartAttempt
{
    unsigned index = 0;
    bool other_signature = false; // an earlier attempt's signature was refused
};

class HostedTranslator : public Translator
{
public:
    explicit HostedTranslator(VendorContext ctx);

    std::shared_ptr<CallHandle> translate(const TranslateRequest &request, CallObserver observer) final;
    ProbeResult probe(const Log &log, Clock::time_point deadline) final;

    // Most attempts at one part (rate limits waited out, a signature redone).
    static constexpr unsigned kMaxAttempts = 4;

protected:
    // One request for one part (the request's content).
    virtual std::shared_ptr<CallHandle> send_part(const TranslateRequest &part, const PartAttempt &attempt,
                                                  CallObserver observer) = 0;
    // What the start-up line says of the settings: "key set", "region eastasia".
    virtual std::string probe_note() const = 0;

    VendorContext ctx_;

private:
    class PartCall;
    Pacer pacer_;
};

} // namespace ondrel::gw
