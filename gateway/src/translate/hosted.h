#pragma once
// What the hosted vendors (paid APIs that answer within seconds) share: a
// text over the vendor's per-request limit goes out in parts, one after
// another, and the start-up probe sends nothing, since any real request
// costs quota; the first use tells.

#include "translate/vendor.h"

#include <memory>
#include <string>

namespace ondrel::gw {

class HostedTranslator : public Translator
{
public:
    explicit HostedTranslator(VendorContext ctx) : ctx_(std::move(ctx)) {}

    std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                          CallObserver observer) final;
    ProbeResult probe(const Log &log, Clock::time_point deadline) final;

protected:
    // One request for one part; target is the app's "zh-cn" or "en".
    virtual std::shared_ptr<CallHandle> send_part(const std::string &part, const std::string &target,
                                                  CallObserver observer) = 0;
    // What the start-up line says of the settings: "key set", "region eastasia".
    virtual std::string probe_note() const = 0;

    VendorContext ctx_;
};

} // namespace ondrel::gw
