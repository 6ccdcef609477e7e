#pragma once
// DeepL API (free and pro plans).

#include <string>

namespace ondrel::gw {

// "ZH-HANS" or "EN-US" for the app's "zh-cn" / "en".
std::string deepl_target(const std::string &target);
// DeepL serves free-plan keys (ending in ":fx") from a host of its own.
std::string deepl_default_url(const std::string &api_key);

} // namespace ondrel::gw
