#pragma once
// A translator turns the app's text into the target language through one
// vendor (or a chain of them). Calls run on the event loop and report once.

#include "common/log.h"
#include "transport/call.h"

#include <memory>
#include <string>

namespace ondrel::gw {

class Translator
{
public:
    virtual ~Translator() = default;
    // target is the app's "zh-cn" or "en".
    virtual std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                                  CallObserver observer) = 0;
    // Logs what it found; Unchecked when there is nothing to try for free.
    virtual ProbeResult probe(const Log &log, Clock::time_point deadline) = 0;
};

} // namespace ondrel::gw
