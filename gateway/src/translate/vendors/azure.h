#pragma once
// Azure AI Translator v3.

#include <cstddef>
#include <string>

namespace ondrel::gw {

// Characters per request, from the vendor's reference.
inline constexpr size_t kAzureMaxChars = 10000;

std::string azure_target(const std::string &target);

} // namespace ondrel::gw
