#pragma once
// A text split into parts goes to the vendor one part after another (hosted
// vendors), or several at once (pieces for the chat model); the translated
// parts are joined with the original gaps.

#include "translate/call_slots.h"
#include "translate/split.h"
#include "transport/call.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

// One request for one part: reports its translated text (or failure) once.
using PartCall = std::function<std::shared_ptr<CallHandle>(const std::string &part, CallObserver observer)>;

// The first failure ends the call with that failure.
std::shared_ptr<CallHandle> translate_in_parts(std::vector<TextPart> parts, PartCall call, CallObserver observer);

} // namespace ondrel::gw

namespace ondrel::gw {

struct PieceSource
{
    // A piece's translation kept from before, if any (optional).
    std::function<std::optional<std::string>(const std::string &piece)> cached;
    PartCall call;
};

struct PieceLimits
{
    size_t at_once = 4;
    std::shared_ptr<CallSlots> slots; // the gateway-wide bound; null: none
    std::string user;                 // whose share of it the pieces take
    // While pieces wait for a slot, progress is reported this often so that
    // the app's connection stays open.
    std::chrono::milliseconds keepalive{5000};
};

// Translates the pieces at once, at most limits.at_once in flight, and joins
// them in order with their gaps. Blank pieces and cached ones need no call.
// The first failure ends the call with that failure and cancels the pieces
// still running; none starts after it or after cancel().
std::shared_ptr<CallHandle> translate_pieces(std::vector<TextPart> parts, PieceLimits limits, PieceSource source,
                                             EventLoop &loop, CallObserver observer);

} // namespace ondrel::gw
