#pragma once
// Translation through the chat model.

#include <string>

namespace ondrel::gw {

// The instruction the model gets for a translation; target is "zh-cn" or "en".
std::string translation_instruction(const std::string &target);

} // namespace ondrel::gw
