#pragma once
// LibreTranslate (self-hosted or a public instance).

#include <string>

namespace ondrel::gw {

// "zh" or "en" for the app's "zh-cn" / "en".
std::string libretranslate_target(const std::string &target);

} // namespace ondrel::gw
