#include "translate/hosted.h"

#include "translate/parts.h"
#include "translate/split.h"

namespace ondrel::gw {

std::shared_ptr<CallHandle> HostedTranslator::translate(const std::string &content, const std::string &target,
                                                        CallObserver observer)
{
    return translate_in_parts(
        split_text(content, ctx_.vendor.part_limit, ctx_.vendor.part_unit),
        [this, target](const std::string &part, CallObserver o) { return send_part(part, target, std::move(o)); },
        std::move(observer));
}

ProbeResult HostedTranslator::probe(const Log &log, Clock::time_point)
{
    log.line(std::string(ctx_.vendor.label) + " at " + ctx_.backend->base().str() + " (" + probe_note()
             + "; checked on first use)");
    return ProbeResult::Unchecked;
}

} // namespace ondrel::gw
