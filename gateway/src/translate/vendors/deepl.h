#pragma once
// DeepL API (free and pro plans).

#include "glossary/glossary.h"

#include <string>

namespace ondrel::gw {

// "ZH-HANS" or "EN-US" for the app's "zh-cn" / "en".
std::string deepl_target(const std::string &target);
// DeepL serves free-plan keys (ending in ":fx") from a host of its own.
std::string deepl_default_url(const std::string &api_key);

// A direction's terms as the entries of a DeepL glossary ("source<TAB>target"
// lines), leaving out what DeepL refuses: a control character, white space
// at either end, more than 1024 bytes. Empty when none is left.
std::string deepl_glossary_entries(const TermMatcher &terms);

} // namespace ondrel::gw
