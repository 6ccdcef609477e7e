#pragma once
// A text split into parts goes to the vendor one part after another; the
// translated parts are joined with the original gaps.

#include "translate/split.h"
#include "transport/call.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ondrel::gw {

// One request for one part: reports its translated text (or failure) once.
using PartCall = std::function<std::shared_ptr<CallHandle>(const std::string &part, CallObserver observer)>;

// The first failure ends the call with that failure.
std::shared_ptr<CallHandle> translate_in_parts(std::vector<TextPart> parts, PartCall call, CallObserver observer);

} // namespace ondrel::gw
