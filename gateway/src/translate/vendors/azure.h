#pragma once
// Azure AI Translator v3.

#include "glossary/glossary.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel::gw {

// Characters per request, from the vendor's reference.
inline constexpr size_t kAzureMaxChars = 10000;

std::string azure_target(const std::string &target);

// The text with each occurrence of a term wrapped in Azure's dynamic
// dictionary markup, <mstrans:dictionary translation="RENDERING">TERM</...>;
// unchanged when none occurs.
std::string azure_mark_terms(std::string_view text, const TermMatcher &terms);

// A translation without any of that markup Azure may have sent back: an
// element becomes the rendering it carries, a stray tag nothing.
std::string azure_unmark(std::string_view text);

} // namespace ondrel::gw
