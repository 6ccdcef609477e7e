#pragma once
// A translator turns the app's text into the target language through one
// vendor (or a chain of them). Calls run on the event loop and report once.

#include "common/log.h"
#include "glossary/glossary.h"
#include "transport/call.h"

#include <memory>
#include <string>

namespace ondrel::gw {

// One text to translate, and how its names and terms must come out.
struct TranslateRequest
{
    std::string content;
    std::string target; // the app's "zh-cn" or "en"
    // What the user's glossary says; null: none applies. Vendors that can
    // apply it per request do; the others say at start-up that they do not.
    std::shared_ptr<const Glossary> glossary;
    // Who asks ("-": the shared token): calls that wait for the gateway-wide
    // bound take turns by user.
    std::string user = "-";
};

class Translator
{
public:
    virtual ~Translator() = default;
    virtual std::shared_ptr<CallHandle> translate(const TranslateRequest &request, CallObserver observer) = 0;
    // Logs what it found; Unchecked when there is nothing to try for free.
    virtual ProbeResult probe(const Log &log, Clock::time_point deadline) = 0;
};

} // namespace ondrel::gw
